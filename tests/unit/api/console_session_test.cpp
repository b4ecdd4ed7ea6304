// The console's door without sockets: the link's key, the session cookie, its lifetime and its
// renewal, and signing out everywhere.
#include <gtest/gtest.h>

#include "api/handler_fixture.h"
#include "console_api/handlers.h"
#include "console_api/session_check.h"

namespace kvt::testing {
namespace {

constexpr std::string_view kLocked =
    R"({"error":"console locked: open the link that KVT Server printed when it started"})"
    "\n";

// The answers' clock, moved by the tests.
std::int64_t clockSeconds = 1'800'000'000;
TimePoint pinnedNow() {
  TimePoint t;
  t.unix_seconds = clockSeconds;
  return t;
}

class ConsoleSessionTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    clockSeconds = 1'800'000'000;
    services_->now = pinnedNow;
    services_->console = usecases::ConsoleAccess::Locked(
        "the-link-key", {}, stores_->ConsoleSessions(), stores_->Keys(), 8080);
  }

  // The guard's answer: nullopt when the request may go on, with the headers it added.
  std::optional<http::Response> guard(const http::Request& req, http::Fields* added = nullptr) {
    http::Response res;
    const bool refused = console_api::RefuseWithoutSession(*services_, req, res);
    if (added) *added = res.headers;
    if (refused) return res;
    return std::nullopt;
  }

  // Opens the link; the Cookie header value of the session it gives.
  std::string openLink(std::string_view key = "the-link-key") {
    http::Response page;
    page.status = 200;
    page.body = "<html>console</html>";
    const http::Response res = RunTask(console_api::OpenConsoleLink(
        *services_, request("GET", "/?key=" + std::string(key)), page));
    EXPECT_EQ(res.status, 303);
    const std::string cookie(res.Header("Set-Cookie"));
    return cookie.substr(0, cookie.find(';'));
  }

  static http::Request withCookie(std::string target, std::string cookie) {
    http::Request req = request("GET", std::move(target));
    req.headers.emplace_back("Cookie", std::move(cookie));
    return req;
  }
};

TEST_F(ConsoleSessionTest, CookieValueFindsItsNameAmongOthers) {
  struct Case {
    http::Fields headers;
    std::string_view want;
  };
  const Case cases[] = {
      {{{"Cookie", "kvt_session_8080=abc"}}, "abc"},
      {{{"Cookie", "a=1; kvt_session_8080=abc; b=2"}}, "abc"},
      {{{"cookie", "a=1;kvt_session_8080=abc"}}, "abc"},
      {{{"Cookie", "a=1"}, {"Cookie", "kvt_session_8080=abc"}}, "abc"},
      {{{"Cookie", "kvt_session_80800=abc; kvt_session_808=x"}}, ""},
      {{{"Cookie", "xkvt_session_8080=abc"}}, ""},
      {{{"Cookie", "kvt_session_8080"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.headers = c.headers;
    EXPECT_EQ(console_api::CookieValue(req, "kvt_session_8080"), c.want)
        << (c.headers.empty() ? "" : c.headers.back().second);
  }
}

TEST_F(ConsoleSessionTest, TheLinkOpensASessionThatTheGuardLetsIn) {
  EXPECT_EQ(guard(request("GET", "/server/settings"))->body, kLocked);
  EXPECT_EQ(guard(request("GET", "/server/settings"))->status, 401);

  const std::string cookie = openLink();
  EXPECT_TRUE(cookie.starts_with("kvt_session_8080=")) << cookie;
  http::Fields added;
  EXPECT_FALSE(guard(withCookie("/server/settings", cookie), &added));
  EXPECT_TRUE(added.empty());  // used just now: nothing to renew
  // Only the digest is stored.
  const Rows stored = read("SELECT digest FROM console_sessions");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].find(cookie.substr(cookie.find('=') + 1)), std::string::npos);
  EXPECT_EQ(stored[0].size(), 64u);
}

TEST_F(ConsoleSessionTest, ASessionOutlivesARestartByItsDigest) {
  const std::string cookie = openLink();
  // The next run: a new link key, the sessions as the store keeps them, no cookie seen yet.
  auto stored = store::LoadConsoleSessions(*db_, 0);
  ASSERT_TRUE(stored);
  services_->console = usecases::ConsoleAccess::Locked(
      "another-key", std::move(*stored), stores_->ConsoleSessions(), stores_->Keys(), 8080);
  EXPECT_FALSE(guard(withCookie("/server/settings", cookie)));
  EXPECT_FALSE(guard(withCookie("/server/settings", cookie)));  // now known by its value
  EXPECT_EQ(guard(withCookie("/server/settings", cookie + "x"))->status, 401);
  EXPECT_EQ(guard(withCookie("/server/settings", cookie.substr(0, cookie.size() - 1)))->status,
            401);
}

TEST_F(ConsoleSessionTest, AWrongKeyAnswersTheLockedPageAndStoresNothing) {
  for (std::string_view key : {"", "the-link-ke", "the-link-keyx", "THE-LINK-KEY"}) {
    http::Response page;
    page.status = 200;
    page.body = "<html>console</html>";
    const http::Response res = RunTask(console_api::OpenConsoleLink(
        *services_, request("GET", "/?key=" + std::string(key)), page));
    EXPECT_EQ(res.status, 401) << key;
    EXPECT_EQ(res.body, "<html>console</html>") << key;
    EXPECT_EQ(res.Header("Set-Cookie"), "") << key;
  }
  EXPECT_TRUE(read("SELECT id FROM console_sessions").empty());
}

TEST_F(ConsoleSessionTest, ASessionLivesThirtyDaysFromItsLastUseAndIsRenewedOnUse) {
  const std::string cookie = openLink();
  constexpr std::int64_t kDay = 24 * 3600;
  // Used after 29 days: renewed, with its cookie sent anew.
  clockSeconds += 29 * kDay;
  http::Fields added;
  EXPECT_FALSE(guard(withCookie("/server/settings", cookie), &added));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].first, "Set-Cookie");
  EXPECT_EQ(added[0].second, cookie + "; Max-Age=2592000; Path=/; HttpOnly; SameSite=Strict");
  // Another 29 days on, it still opens; 30 days unused, it does not.
  clockSeconds += 29 * kDay;
  EXPECT_FALSE(guard(withCookie("/server/settings", cookie)));
  clockSeconds += 30 * kDay;
  EXPECT_EQ(guard(withCookie("/server/settings", cookie))->status, 401);
}

TEST_F(ConsoleSessionTest, SignOutEverywhereEndsEverySession) {
  const std::string first = openLink();
  const std::string second = openLink();
  ASSERT_NE(first, second);
  const http::Response listed =
      call(console_api::ListConsoleSessions, withCookie("/server/sessions", second));
  const auto sessions = body(listed).at("sessions").as_array();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(sessions[0].at("current").as_bool());
  EXPECT_FALSE(sessions[1].at("current").as_bool());
  EXPECT_EQ(sessions[0].at("user_agent").as_string(), "handler-test");

  const http::Response ended =
      call(console_api::EndConsoleSessions, withCookie("/server/sessions", first));
  EXPECT_EQ(ended.body, R"({"ended":2,"message":"Signed out everywhere"})"
                        "\n");
  EXPECT_EQ(ended.Header("Set-Cookie"),
            "kvt_session_8080=; Max-Age=0; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(guard(withCookie("/server/settings", first))->status, 401);
  EXPECT_EQ(guard(withCookie("/server/settings", second))->status, 401);
  EXPECT_TRUE(read("SELECT id FROM console_sessions").empty());
}

TEST_F(ConsoleSessionTest, AnOpenConsoleNeedsNoSession) {
  services_->console = usecases::ConsoleAccess::Open();
  EXPECT_FALSE(guard(request("GET", "/server/settings")));
}

}  // namespace
}  // namespace kvt::testing
