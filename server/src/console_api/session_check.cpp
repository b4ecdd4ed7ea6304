#include "console_api/session_check.h"

#include "console_api/responses.h"
#include "core/log.h"
#include "http/text.h"
#include "store/audit.h"

namespace kvt::console_api {

namespace {

// The cookie stays out of other sites' requests and out of the page's scripts.
constexpr std::string_view kCookieAttributes = "; Path=/; HttpOnly; SameSite=Strict";
constexpr std::size_t kUserAgentLimit = 512;

std::int64_t nowSeconds(const usecases::Services& s) { return s.now().unix_seconds; }

}  // namespace

std::string_view CookieValue(const http::Request& req, std::string_view name) {
  for (const auto& [key, value] : req.headers) {
    if (!http::EqualsIgnoreCase(key, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      const auto eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    }
  }
  return {};
}

std::string SessionCookie(const usecases::Services& s, std::string_view value) {
  return s.console->CookieName() + "=" + std::string(value) +
         "; Max-Age=" + std::to_string(usecases::ConsoleAccess::kSessionSeconds) +
         std::string(kCookieAttributes);
}

std::string ExpiredSessionCookie(const usecases::Services& s) {
  return s.console->CookieName() + "=; Max-Age=0" + std::string(kCookieAttributes);
}

bool RefuseWithoutSession(const usecases::Services& s, const http::Request& req,
                          http::Response& res) {
  if (!s.console->Required()) return false;
  const std::string_view cookie = CookieValue(req, s.console->CookieName());
  const auto admitted = s.console->Admit(cookie, nowSeconds(s));
  if (!admitted) {
    http::RespondError(res, 401, kConsoleLockedText);
    return true;
  }
  if (admitted->renewed) res.AddHeader("Set-Cookie", SessionCookie(s, cookie));
  return false;
}

std::int64_t CurrentSessionID(const usecases::Services& s, const http::Request& req) {
  // Admit again: the guard has just let this request in, so this only finds its id.
  const auto admitted = s.console->Admit(CookieValue(req, s.console->CookieName()), nowSeconds(s));
  return admitted ? admitted->session_id : 0;
}

Task<http::Response> OpenConsoleLink(const usecases::Services& s, const http::Request& req,
                                     http::Response page) {
  const auto key = req.Query("key");
  if (!key || !s.console->IsLinkKey(*key)) {
    page.status = page.status == 200 ? 401 : page.status;
    page.SetHeader("Cache-Control", "no-store");
    co_return page;
  }
  const auto cookie = co_await s.console->StartSession(
      store::CapAuditField(req.Header("User-Agent"), kUserAgentLimit), nowSeconds(s));
  if (!cookie) {
    LogLine("Failed to open a console session: " + cookie.error().Text());
    co_return ErrorResponse(500, "cannot open a console session: " + cookie.error().Text());
  }
  http::Response res;
  res.status = 303;
  res.SetHeader("Location", "/");
  res.SetHeader("Set-Cookie", SessionCookie(s, *cookie));
  res.SetHeader("Cache-Control", "no-store");
  co_return res;
}

}  // namespace kvt::console_api
