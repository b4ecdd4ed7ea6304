#include <gtest/gtest.h>

#include <filesystem>

#include "handler_fixture.h"
#include "public_api/account.h"
#include "public_api/envelope.h"
#include "public_api/gate.h"
#include "public_api/route.h"

namespace kvt::public_api {
namespace {

TEST(Gate, DecisionTable) {
  constexpr const char* kFormat =
      "Invalid authorization format. Use Bearer token or X-API-Token header";
  constexpr const char* kRequired = "X-API-Token header or Bearer token required";
  constexpr const char* kInvalid = "Invalid auth token";
  const std::string tok = "abc-_DEF=";
  struct Case {
    const char* name;
    bool enabled;
    std::string stored, x_api_token, authorization;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"disabled before any header", false, tok, tok, "", 503, "Public API is disabled"},
      {"disabled without token", false, "", "", "Basic x", 503, "Public API is disabled"},
      {"x-api-token admitted", true, tok, tok, "", 0, ""},
      {"bearer admitted", true, tok, "", "Bearer " + tok, 0, ""},
      {"x-api-token decides alone", true, tok, tok, "Basic zzz", 0, ""},
      {"wrong x-api-token beats right bearer", true, tok, "nope", "Bearer " + tok, 401, kInvalid},
      {"nothing given", true, tok, "", "", 401, kRequired},
      {"basic", true, tok, "", "Basic dXNlcjpwdw==", 401, kFormat},
      {"lower-case bearer", true, tok, "", "bearer " + tok, 401, kFormat},
      {"bare Bearer word", true, tok, "", "Bearer", 401, kFormat},
      {"Bearer with empty rest", true, tok, "", "Bearer ", 401, kRequired},
      {"two blanks", true, tok, "", "Bearer  " + tok, 401, kInvalid},
      {"prefix of token", true, tok, tok.substr(0, 5), "", 401, kInvalid},
      {"token plus extra", true, tok, tok + "x", "", 401, kInvalid},
      {"same length, last byte differs", true, tok, "abc-_DEF!", "", 401, kInvalid},
      {"no token stored", true, "", "anything", "", 401, kInvalid},
      {"no token stored, none given", true, "", "", "", 401, kRequired},
  };
  for (const auto& c : cases) {
    const GateResult r = DecideGate(c.enabled, c.stored, c.x_api_token, c.authorization);
    EXPECT_EQ(r.admitted, c.status == 0) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
  }
}

TEST(AccountIDParam, SecondDecodingTable) {
  // The input is the value after the query string's own decoding.
  struct Case {
    const char* once_decoded;
    const char* want;
  };
  const Case cases[] = {
      {"user@example.com", "user@example.com"},
      {"a+b@example.com",
       "a b@example.com"},  // raw %2B: a plus that the second decoding turns into a blank
      {"a%2Bb@example.com", "a+b@example.com"},  // raw %252B: the plus survives
      {"a%40b", "a@b"},
      {"%", ""},
      {"abc%", ""},
      {"abc%4", ""},
      {"%zz@example.com", ""},
      {"100%", ""},
      {"", ""},
      {"%C3%A9", "\xC3\xA9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DecodeAccountIDParam(c.once_decoded), c.want) << c.once_decoded;
}

TEST(Envelope, Shapes) {
  const DataWriter data = [](json::Writer& w) {
    w.BeginObject().Member("subject", "s").Member("to", "t").EndObject();
  };
  constexpr const char* kTs = "2025-03-01T13:05:09Z";

  EXPECT_EQ(
      BuildEnvelope(true, 200, "Email sent successfully", &data, "", PublicMeta{}, kTs),
      R"({"success":true,"code":200,"message":"Email sent successfully","data":{"subject":"s","to":"t"},)"
      R"("meta":{"timestamp":"2025-03-01T13:05:09Z"}})");

  PublicMeta listing;
  listing.Page = 1;
  listing.Limit = 20;
  EXPECT_EQ(BuildEnvelope(true, 200, "m", &data, "", listing, kTs),
            R"({"success":true,"code":200,"message":"m","data":{"subject":"s","to":"t"},)"
            R"("meta":{"timestamp":"2025-03-01T13:05:09Z","page":1,"limit":20}})");

  PublicMeta search;
  search.Total = 3;
  search.Query = "a<b";
  EXPECT_EQ(BuildEnvelope(true, 200, "m", &data, "", search, kTs),
            R"({"success":true,"code":200,"message":"m","data":{"subject":"s","to":"t"},)"
            R"("meta":{"timestamp":"2025-03-01T13:05:09Z","total":3,"query":"a\u003cb"}})");

  EXPECT_EQ(
      BuildEnvelope(false, 401, "Invalid auth token", nullptr, "AUTH_ERROR", PublicMeta{}, kTs),
      R"({"success":false,"code":401,"message":"Invalid auth token","error":"AUTH_ERROR",)"
      R"("meta":{"timestamp":"2025-03-01T13:05:09Z"}})");

  // The message is written even when empty.
  EXPECT_EQ(
      BuildEnvelope(false, 500, "", nullptr, "", PublicMeta{}, kTs),
      R"({"success":false,"code":500,"message":"","meta":{"timestamp":"2025-03-01T13:05:09Z"}})");
}

// One answer, one audit row, whatever the handler returns: the path as sent, the answer's
// status, the peer, an empty (not NULL) user agent when the request had none, and the four
// parameters. The wrapper writes both; a handler only says what happened.
class EnvelopeAudit : public kvt::testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    store::SettingsStore& settings = stores_->Settings();
    APISettingsUpdate enable;
    enable.Enabled = true;
    ASSERT_TRUE(testing::RunTask(settings.Update(enable)));
    ASSERT_FALSE(testing::RunTask(settings.SetToken("tok")));
    services_->now = [] { return TimePoint{.unix_seconds = 1740834309}; };  // 2025-03-01T13:05:09Z
  }
};

Task<PublicResult> notFound(const PublicAPIContext&) {
  co_return PublicFailure{404, "Account not found", "NOT_FOUND"};
}

Task<PublicResult> found(const PublicAPIContext& ctx) {
  PublicAnswer answer;
  answer.message = "Emails fetched successfully";
  answer.meta.Query = ctx.Query;
  answer.data = [](json::Writer& w) { w.BeginObject().EndObject(); };
  co_return answer;
}

TEST_F(EnvelopeAudit, EachAnswerLeavesOneAuditRow) {
  http::Request req;
  req.method = "GET";
  req.raw_path = "/api/mail%73";
  req.path = "/api/mails";
  req.query = "account_id=a%2540b&q=x&extension_id=e%3C1%3E&extension_version=2.0";
  req.remote = "[::1]:40123";
  req.headers = {{"X-API-Token", "tok"}};

  const http::Response res =
      testing::RunTask(AnswerPublicCall(*services_, req, notFound, /*with_query=*/true, TokenScope::kRead));
  const http::Response ok = testing::RunTask(AnswerPublicCall(*services_, req, found, true, TokenScope::kRead));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(ok.status, 200);
  const auto failure = boost::json::parse(res.body).as_object();
  EXPECT_EQ(failure.at("message"), "Account not found");
  EXPECT_EQ(failure.at("error"), "NOT_FOUND");
  const auto success = boost::json::parse(ok.body).as_object();
  EXPECT_EQ(success.at("success"), true);
  EXPECT_EQ(success.at("data"), boost::json::object());
  EXPECT_EQ(success.at("meta").at("query"), "x");
  for (const auto& answer : {failure, success}) {
    EXPECT_EQ(answer.at("meta").at("timestamp"), "2025-03-01T13:05:09Z");
  }

  const auto rows = read(
      "SELECT endpoint, method, ip_address, quote(user_agent), request_body, response_status, "
      "extension_id, extension_version FROM audit_logs ORDER BY id");
  const std::string common =
      R"(/api/mail%73|GET|[::1]:40123|''|)"
      R"({"account_id":"a@b","extension_id":"e\u003c1\u003e","extension_version":"2.0","query":"x"})";
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], common + "|404|e<1>|2.0");
  EXPECT_EQ(rows[1], common + "|200|e<1>|2.0");
}

// A refusal by the gate never reaches the handler, and is audited like any answer.
TEST_F(EnvelopeAudit, RefusalsSkipTheHandler) {
  http::Request req;
  req.method = "GET";
  req.raw_path = req.path = "/api/mails";
  req.query = "account_id=a%40b&extension_id=e&extension_version=1";
  const auto refused = testing::RunTask(AnswerPublicCall(
      *services_, req,
      [](const PublicAPIContext&) -> Task<PublicResult> {
        ADD_FAILURE() << "the handler ran";
        co_return PublicFailure{};
      },
      false, TokenScope::kRead));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(read("SELECT response_status FROM audit_logs"), testing::Rows{"401"});
}

}  // namespace
}  // namespace kvt::public_api
