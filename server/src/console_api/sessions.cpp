// Console API: the browsers that hold a console session, and signing them all out.
#include "console_api/handlers.h"
#include "console_api/responses.h"
#include "console_api/session_check.h"
#include "json/writer.h"

namespace kvt::console_api {

namespace {

TimePoint utc(std::int64_t unix_seconds) {
  TimePoint t;
  t.unix_seconds = unix_seconds;
  return t;
}

}  // namespace

Task<Response> ListConsoleSessions(const Services& s, const Request& req) {
  const auto sessions = s.console->Sessions(s.now().unix_seconds);
  const std::int64_t current = CurrentSessionID(s, req);
  co_return JSONResponse(200, [&](json::Writer& w) {
    w.BeginObject().Key("sessions").BeginArray();
    for (const auto& session : sessions) {
      w.BeginObject()
          .Member("id", session.id)
          .Member("created_at", utc(session.created_at))
          .Member("last_used_at", utc(session.last_used_at))
          .Member("user_agent", session.user_agent)
          .Member("current", session.id == current)
          .EndObject();
    }
    w.EndArray().EndObject();
  });
}

Task<Response> EndConsoleSessions(const Services& s, const Request&) {
  const auto ended = co_await s.console->EndAll();
  if (!ended) co_return ErrorResponse(500, ended.error().Text());
  Response res = JSONResponse(200, [&](json::Writer& w) {
    w.BeginObject().Member("ended", *ended).Member("message", "Signed out everywhere").EndObject();
  });
  res.SetHeader("Set-Cookie", ExpiredSessionCookie(s));
  co_return res;
}

}  // namespace kvt::console_api
