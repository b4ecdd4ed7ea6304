#pragma once
// The console's door. The link printed at start opens a session, kept in an HttpOnly cookie;
// every console call needs a live one, so that other local users and other sites' pages, which
// cannot read the program's output, get nothing from the console API.
#include <string>
#include <string_view>

#include "core/task.h"
#include "http/message.h"
#include "usecases/services.h"

namespace kvt::console_api {

inline constexpr std::string_view kConsoleLockedText =
    "console locked: open the link that KVT Server printed when it started";

// The value of the cookie called name in the request's Cookie headers; "" when absent.
std::string_view CookieValue(const http::Request& req, std::string_view name);

// The guard in front of every console route: false when the caller may go on (a live session,
// or a console that is open to all), else res holds the 401. A session whose lifetime starts
// again gets its cookie anew in res.
bool RefuseWithoutSession(const usecases::Services& s, const http::Request& req,
                          http::Response& res);

// GET /?key=...: the right key opens a session and sends the browser on to "/" without the key;
// any other key answers the console's page (which shows the locked page) with 401 and sets
// nothing. page: the console's answer for "/".
Task<http::Response> OpenConsoleLink(const usecases::Services& s, const http::Request& req,
                                     http::Response page);

// The session that the request's cookie names, if live; 0 when none.
std::int64_t CurrentSessionID(const usecases::Services& s, const http::Request& req);

// Set-Cookie values: the session's cookie for its whole lifetime, and one that removes it.
std::string SessionCookie(const usecases::Services& s, std::string_view value);
std::string ExpiredSessionCookie(const usecases::Services& s);

}  // namespace kvt::console_api
