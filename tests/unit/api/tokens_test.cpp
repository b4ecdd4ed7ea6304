// Extension tokens: the console's create body, the scope every public route needs, and the
// order in which the gate and the checks after it refuse a token, each refusal audited with the
// token's name.
#include "secrets/tokens.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/routes.h"
#include "console_api/handlers.h"
#include "console_api/token_input.h"
#include "handler_fixture.h"

namespace kvt::testing {
namespace {

namespace json = boost::json;

constexpr std::int64_t kNow = 1740834309;  // 2025-03-01T13:05:09Z

TEST(TokenInput, ChecksEachFieldInTurn) {
  const TimePoint now{.unix_seconds = kNow};
  constexpr const char* kScopes = "scopes must list at least one of read, send, modify";
  constexpr const char* kAccounts = "accounts must be \"all\" or a list of account ids";
  struct Case {
    const char* body;
    const char* error;  // "" when accepted
  };
  const Case cases[] = {
      {R"({"name":"A","extension_id":"e","scopes":["read"],"accounts":"all"})", ""},
      {R"({"name":" A ","extension_id":"e","scopes":["send","read","read"],"accounts":[1,2,1],)"
       R"("expires_at":"2025-03-01T14:05:09+01:00.5"})",
       "expires_at must be RFC 3339 text"},
      {R"({"name":"A","extension_id":"e","scopes":["modify"],"accounts":[3],)"
       R"("expires_at":"2025-03-01T13:05:10Z"})",
       ""},
      {R"({"name":"A","extension_id":"e","scopes":["read"],"accounts":"all","expires_at":null})",
       ""},
      {"", "Invalid request body"},
      {"{", "Invalid request body"},
      {"[]", "Invalid request body"},
      {R"({"extension_id":"e","scopes":["read"],"accounts":"all"})", "name must not be empty"},
      {R"({"name":"  ","extension_id":"e","scopes":["read"],"accounts":"all"})",
       "name must not be empty"},
      {R"({"name":7,"extension_id":"e","scopes":["read"],"accounts":"all"})", "name must be text"},
      {R"({"name":"full-access token","extension_id":"e","scopes":["read"],"accounts":"all"})",
       "name \"full-access token\" is taken by the full-access token"},
      {R"({"name":"A","extension_id":"","scopes":["read"],"accounts":"all"})",
       "extension_id must not be empty"},
      {R"({"name":"A","extension_id":"e","accounts":"all"})", kScopes},
      {R"({"name":"A","extension_id":"e","scopes":[],"accounts":"all"})", kScopes},
      {R"({"name":"A","extension_id":"e","scopes":"read","accounts":"all"})", kScopes},
      {R"({"name":"A","extension_id":"e","scopes":["read","x"],"accounts":"all"})",
       "scopes: unknown scope \"x\""},
      {R"({"name":"A","extension_id":"e","scopes":["READ"],"accounts":"all"})",
       "scopes: unknown scope \"READ\""},
      {R"({"name":"A","extension_id":"e","scopes":["read"]})", kAccounts},
      {R"({"name":"A","extension_id":"e","scopes":["read"],"accounts":"ALL"})", kAccounts},
      {R"({"name":"A","extension_id":"e","scopes":["read"],"accounts":[]})", kAccounts},
      {R"({"name":"A","extension_id":"e","scopes":["read"],"accounts":[0]})", kAccounts},
      {R"({"name":"A","extension_id":"e","scopes":["read"],"accounts":["1"]})", kAccounts},
      {R"({"name":"A","extension_id":"e","scopes":["read"],"accounts":"all",)"
       R"("expires_at":"2025-03-01T13:05:09Z"})",
       "expires_at must be in the future"},
      {R"({"name":"A","extension_id":"e","scopes":["read"],"accounts":"all",)"
       R"("expires_at":"2025-03-01"})",
       "expires_at must be RFC 3339 text"},
      {R"({"name":"A","extension_id":"e","scopes":["read"],"accounts":"all","expires_at":5})",
       "expires_at must be RFC 3339 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto read = console_api::ReadTokenCreate(c.body, now);
    EXPECT_EQ(read ? "" : read.error().text, c.error);
  }
  const auto kept = console_api::ReadTokenCreate(
      R"({"name":" A ","extension_id":"e","scopes":["send","read","read"],"accounts":[2,1,2]})",
      now);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "A");
  EXPECT_EQ(ScopeNames(kept->scopes), (std::vector<std::string>{"read", "send"}));
  EXPECT_EQ(kept->accounts, (std::vector<std::int64_t>{2, 1}));
  EXPECT_FALSE(kept->expires_at.has_value());
}

TEST(TokenGrant, ExpiresAtItsInstant) {
  store::TokenGrant grant;
  EXPECT_FALSE(grant.ExpiredAt(TimePoint{.unix_seconds = kNow})) << "no expiry: never";
  grant.expires_at = TimePoint{.unix_seconds = kNow, .nanos = 500};
  EXPECT_FALSE(grant.ExpiredAt(TimePoint{.unix_seconds = kNow - 1, .nanos = 999}));
  EXPECT_FALSE(grant.ExpiredAt(TimePoint{.unix_seconds = kNow, .nanos = 499}));
  EXPECT_TRUE(grant.ExpiredAt(TimePoint{.unix_seconds = kNow, .nanos = 500}));
  EXPECT_TRUE(grant.ExpiredAt(TimePoint{.unix_seconds = kNow + 1}));
}

// Public calls through the program's own router, with the API on and a full-access token.
class TokenGate : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    APISettingsUpdate enable;
    enable.Enabled = true;
    ASSERT_TRUE(RunTask(stores_->Settings().Update(enable)));
    ASSERT_FALSE(RunTask(stores_->Settings().SetToken(kFull)));
    services_->now = [] { return TimePoint{.unix_seconds = now_}; };
    now_ = kNow;
    router_ = app::BuildRouter(*services_);
  }

  // A token made through the console's handler, named after its scopes ("T read"); its text.
  std::string makeToken(const std::string& scope, const std::string& expires = "null",
                        const std::string& accounts = R"("all")") {
    const auto res =
        call(console_api::CreateAPIToken, request("POST", "/server/tokens",
                                                  R"({"name":"T )" + scope +
                                                      R"(","extension_id":"ext",)"
                                                      R"("scopes":[")" +
                                                      scope + R"("],"accounts":)" + accounts +
                                                      R"(,"expires_at":)" + expires + "}"));
    EXPECT_EQ(res.status, 201) << res.body;
    return std::string(json::parse(res.body).at("token").as_string());
  }

  struct Answer {
    int status;
    std::string message;
    std::string token_name;  // of the audit row
  };
  Answer publicCall(const std::string& method, const std::string& target,
                    const std::string& token) {
    http::Request req = request(method, target);
    req.headers.emplace_back("X-API-Token", token);
    http::Response res;
    const auto* route = router_.Match(req, res);
    EXPECT_NE(route, nullptr) << method << " " << target;
    if (route == nullptr) return {};
    res = RunTask(route->handler(req));
    const auto names = read("SELECT token_name FROM audit_logs ORDER BY id DESC LIMIT 1");
    return {res.status, std::string(json::parse(res.body).at("message").as_string()),
            names.empty() ? "?" : names[0]};
  }

  static constexpr const char* kFull = "full-access-token-text";
  static inline std::int64_t now_ = kNow;
  http::Router router_;
};

constexpr const char* kParams = "account_id=a%40b&extension_id=ext&extension_version=1";
constexpr const char* kMissing = "account_id parameter is required (email address)";

// Every public mail route, with the scope it needs; a route missing here fails the test.
struct RouteScope {
  const char* method;
  const char* path;
  const char* scope;
  const char* refusal;
};
constexpr RouteScope kRouteScopes[] = {
    {"GET", "/api/mails", "read", "this token may not read mail"},
    {"GET", "/api/mails/folders", "read", "this token may not read mail"},
    {"GET", "/api/mails/message", "read", "this token may not read mail"},
    {"GET", "/api/mails/wait", "read", "this token may not read mail"},
    {"POST", "/api/mails/send", "send", "this token may not send mail"},
    {"PATCH", "/api/mails/message", "modify", "this token may not change messages"},
    {"DELETE", "/api/mails/message", "modify", "this token may not change messages"},
};

TEST_F(TokenGate, EveryPublicRouteNeedsItsScope) {
  std::set<std::pair<std::string, std::string>> listed;
  for (const auto& r : kRouteScopes) listed.emplace(r.method, r.path);
  for (const auto& r : app::BuildRouter(*services_).Routes()) {
    if (!r.pattern.starts_with("/api/mails")) continue;
    EXPECT_TRUE(listed.contains({r.method, r.pattern})) << r.method << " " << r.pattern;
  }
  const std::map<std::string, std::string> tokens = {
      {"read", makeToken("read")},
      {"send", makeToken("send")},
      {"modify", makeToken("modify")},
  };
  for (const auto& r : kRouteScopes) {
    for (const auto& [scope, token] : tokens) {
      SCOPED_TRACE(std::string(r.method) + " " + r.path + " with " + scope);
      const Answer a = publicCall(r.method, r.path, token);
      if (scope == r.scope) {
        EXPECT_EQ((std::pair(a.status, a.message)), std::pair(400, std::string(kMissing)));
      } else {
        EXPECT_EQ((std::pair(a.status, a.message)), std::pair(403, std::string(r.refusal)));
      }
      EXPECT_EQ(a.token_name, "T " + scope);
    }
    // The full-access token has every scope.
    EXPECT_EQ(publicCall(r.method, r.path, kFull).status, 400);
  }
}

// Expiry, then scope, then the parameters, then the extension, then the account.
TEST_F(TokenGate, RefusesInItsOrder) {
  const std::string reader = makeToken("read", R"("2025-03-01T13:06:09Z")");
  struct Case {
    const char* name;
    std::int64_t now;
    std::string method, target;
    int status;
    const char* message;
  };
  const std::string extension = "account_id=a%40b&extension_id=other&extension_version=1";
  const Case cases[] = {
      {"admitted, then no such account", kNow, "GET", std::string("/api/mails?") + kParams, 404,
       "Account not found"},
      {"scope before parameters", kNow, "POST", "/api/mails/send", 403,
       "this token may not send mail"},
      {"parameters before extension", kNow, "GET", "/api/mails?extension_id=other", 400, kMissing},
      {"extension before account", kNow, "GET", "/api/mails?" + extension, 403,
       "this token belongs to another extension"},
      {"a second before expiry", kNow + 59, "GET", "/api/mails", 400, kMissing},
      {"expired at its instant", kNow + 60, "GET", "/api/mails", 401, "token expired"},
      {"expiry before scope", kNow + 61, "POST", "/api/mails/send", 401, "token expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = c.now;
    const Answer a = publicCall(c.method, c.target, reader);
    EXPECT_EQ((std::pair(a.status, a.message)), std::pair(c.status, std::string(c.message)));
    EXPECT_EQ(a.token_name, "T read");
  }
}

TEST_F(TokenGate, AuditRowsNameTheToken) {
  const std::string reader = makeToken("read");
  EXPECT_EQ(publicCall("GET", "/api/mails", kFull).token_name, "full-access token");
  EXPECT_EQ(publicCall("GET", "/api/mails", "not-a-token").token_name, "");
  EXPECT_EQ(publicCall("GET", "/api/mails", reader).token_name, "T read");
  const auto ids = read("SELECT quote(token_id) FROM audit_logs ORDER BY id");
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], "NULL");
  EXPECT_EQ(ids[1], "NULL");
  EXPECT_NE(ids[2], "NULL");
}

// An account outside the token's list answers as an unknown one does; the full-access token
// and a token for every account go on to the mail call (which fails: nothing listens on port 9).
TEST_F(TokenGate, AccountsOutsideTheListAreNotFound) {
  std::int64_t ids[2] = {};
  for (int i = 0; i < 2; ++i) {
    const auto made =
        call(console_api::CreateMailAccount,
             request("POST", "/server/mail-accounts",
                     R"({"name":"W","imap_host":"127.0.0.1","imap_port":9,)"
                     R"("email":")" +
                         std::string(i == 0 ? "a@b" : "c@d") + R"(","app_password":"pw"})"));
    ASSERT_EQ(made.status, 201) << made.body;
    ids[i] = json::parse(made.body).at("id").as_int64();
  }
  const std::string target = std::string("/api/mails/folders?") + kParams;  // names a@b
  const std::string other_only = makeToken("read", "null", "[" + std::to_string(ids[1]) + "]");
  const std::string both =
      makeToken("read", "null", "[" + std::to_string(ids[1]) + "," + std::to_string(ids[0]) + "]");
  const Answer refused = publicCall("GET", target, other_only);
  EXPECT_EQ((std::pair(refused.status, refused.message)),
            std::pair(404, std::string("Account not found")));
  EXPECT_EQ(publicCall("GET", target, both).status, 500);
  EXPECT_EQ(publicCall("GET", target, kFull).status, 500);
}

}  // namespace
}  // namespace kvt::testing
