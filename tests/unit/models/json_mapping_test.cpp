/*
 * Checks the JSON text written for the stored records and the structs read back from request
 * bodies. Output goes through ToJSON and is mostly compared as one exact string, so the order of
 * members, the escaping and the time format are all fixed. Input goes through the Decode
 * functions, whose result tests false when a body is rejected and otherwise holds the members that
 * were read. The cases are independent and share only the two small helpers at the top.
 */
#include "models/json_mapping.h"

#include <gtest/gtest.h>

#include "models/audit_body.h"
#include "models/status.h"

namespace kvt {
namespace {

// Runs the WriteJSON overload for T on a fresh writer, so one helper serves single records and
// vectors of them.
template <class T>
std::string ToJSON(const T& v) {
  json::Writer w;
  WriteJSON(w, v);
  return w.Take();
}

// Builds times the way they are read from storage. Text without an offset is written back with Z,
// and text with an offset keeps it.
TimePoint Stored(const char* text) { return ParseStoredTime(text); }

TEST(RecordJSON, MailAccountLeavesOutAnEmptyPassword) {
  MailAccount a;
  a.ID = 3;
  a.Name = "Work <main>";
  a.IMAPHost = "imap.example.com";
  a.IMAPPort = 993;
  a.SMTPHost = "";
  a.SMTPPort = 0;
  a.Email = "me@example.com";
  a.CreatedAt = Stored("2025-01-31 17:05:09");
  // The fraction and the offset must both survive: the output has .5218+01:00, neither padded nor
  // converted to UTC.
  a.UpdatedAt = Stored("2025-01-31 18:05:09.5218+01:00");
  EXPECT_EQ(
      ToJSON(a),
      R"({"id":3,"name":"Work \u003cmain\u003e","imap_host":"imap.example.com","imap_port":993,)"
      R"("smtp_host":"","smtp_port":0,"email":"me@example.com",)"
      R"("created_at":"2025-01-31T17:05:09Z","updated_at":"2025-01-31T18:05:09.5218+01:00"})");
  // Once set, the password has a fixed place between email and created_at, which is why the search
  // includes its neighbours.
  a.AppPassword = "secret";
  EXPECT_NE(ToJSON(a).find(R"("email":"me@example.com","app_password":"secret","created_at")"),
            std::string::npos);
}

TEST(RecordJSON, EmailLeavesOutEmptyBodies) {
  Email e;
  e.ID = "12";
  e.From = "Ann <ann@example.com>";
  e.To = "me@example.com";
  e.Subject = "Hi & bye";
  e.Date = Stored("2025-01-31 18:05:09+01:00");
  // With both bodies empty, is_read must follow date directly, with no empty members and no stray
  // comma.
  EXPECT_EQ(
      ToJSON(e),
      R"({"id":"12","from":"Ann \u003cann@example.com\u003e","to":"me@example.com","subject":"Hi \u0026 bye",)"
      R"("date":"2025-01-31T18:05:09+01:00","is_read":false})");
  e.TextBody = "t";
  e.HTMLBody = "<p>h</p>";
  e.IsRead = true;
  EXPECT_EQ(
      ToJSON(e),
      R"({"id":"12","from":"Ann \u003cann@example.com\u003e","to":"me@example.com","subject":"Hi \u0026 bye",)"
      R"("date":"2025-01-31T18:05:09+01:00","text_body":"t","html_body":"\u003cp\u003eh\u003c/p\u003e",)"
      R"("is_read":true})");
}

TEST(RecordJSON, EmailListWritesAnEmptyPageAsAnEmptyList) {
  EmailListResponse r;
  r.Total = 0;
  r.Page = 1;
  r.PageSize = 20;
  // The list has to be [] and not null.
  EXPECT_EQ(ToJSON(r), R"({"emails":[],"total":0,"page":1,"page_size":20})");
  Email e;
  e.ID = "1";
  // Two entries show the comma between elements. Their Date was never set and is written as the
  // first instant of year 1.
  r.Emails = {e, e};
  r.Total = 2;
  EXPECT_EQ(
      ToJSON(r),
      R"({"emails":[{"id":"1","from":"","to":"","subject":"","date":"0001-01-01T00:00:00Z","is_read":false},)"
      R"({"id":"1","from":"","to":"","subject":"","date":"0001-01-01T00:00:00Z","is_read":false}],)"
      R"("total":2,"page":1,"page_size":20})");
}

TEST(RecordJSON, APISettingsLeavesOutAnEmptyToken) {
  APISettings s;
  s.ID = 1;
  s.Enabled = true;
  s.HasToken = false;
  s.Port = 8080;
  s.CreatedAt = Stored("2025-01-31 17:05:09");
  // Unreadable text does not fail: it yields the same year 1 value as an unset time.
  s.UpdatedAt = Stored("not a time");
  EXPECT_EQ(ToJSON(s),
            R"({"id":1,"enabled":true,"has_token":false,"port":8080,)"
            R"("created_at":"2025-01-31T17:05:09Z","updated_at":"0001-01-01T00:00:00Z"})");
  s.AuthToken = "tok";
  EXPECT_NE(ToJSON(s).find(R"("enabled":true,"auth_token":"tok","has_token")"), std::string::npos);
}

// Unlike the password and token above, empty members here are written as "".
TEST(RecordJSON, AuditLogWritesEveryMember) {
  AuditLog l;
  l.ID = 9;
  l.Endpoint = "/api/mails";
  l.Method = "GET";
  l.ResponseStatus = 401;
  l.CreatedAt = Stored("2025-01-31 17:05:09");
  EXPECT_EQ(ToJSON(l),
            R"({"id":9,"endpoint":"/api/mails","method":"GET","ip_address":"","user_agent":"",)"
            R"("request_body":"","response_status":401,"extension_id":"","extension_version":"",)"
            R"("token_name":"","created_at":"2025-01-31T17:05:09Z"})");
  EXPECT_EQ(ToJSON(std::vector<AuditLog>{}), "[]");
}

TEST(RecordJSON, StatusMembersInTheirOrder) {
  StatusResponse r;
  r.Data.Status = "healthy";
  r.Data.Timestamp = "2025-01-31T17:05:09Z";
  r.Data.Uptime = "1h0m5.25s";
  // These groups are filled by position, so the order of values must follow the order of the
  // struct members.
  r.Data.App = {"KVT Server", "dev", "development"};
  r.Data.Server = {"127.0.0.10", 8080};
  r.Data.Database = {"./db/kvt.db", "connected"};
  // The largest 64-bit value must appear with all its digits. A detour through a signed integer or
  // a double would change it.
  r.Data.Runtime = {"linux", "amd64", "g++ 12", 2, 5, 1234, UINT64_MAX};
  EXPECT_EQ(
      ToJSON(r),
      R"({"success":true,"data":{"status":"healthy","timestamp":"2025-01-31T17:05:09Z","uptime":"1h0m5.25s",)"
      R"("app":{"name":"KVT Server","version":"dev","environment":"development"},)"
      R"("server":{"host":"127.0.0.10","port":8080},"database":{"path":"./db/kvt.db","status":"connected"},)"
      R"("runtime":{"goos":"linux","goarch":"amd64","go_version":"g++ 12","cpus":2,"goroutines":5,)"
      R"("memory_alloc":1234,"memory_sys":18446744073709551615}}})");
}

TEST(AuditRequestBody, KeysInAscendingOrderWithEscaping) {
  // The query is the first argument but the last key, since keys are sorted and do not follow the
  // argument order.
  EXPECT_EQ(BuildAuditRequestBody("a<b & \"c\"", "me@example.com", "ext", "1.0"),
            R"({"account_id":"me@example.com","extension_id":"ext","extension_version":"1.0",)"
            R"("query":"a\u003cb \u0026 \"c\""})");
  EXPECT_EQ(BuildAuditRequestBody("", "", "", ""),
            R"({"account_id":"","extension_id":"","extension_version":"","query":""})");
}

TEST(DecodeMailAccount, ReadsTheBody) {
  // Covers what the decoder tolerates: IMAP_HOST in another letter case, an id member in the body,
  // and stray text after the closing brace.
  const auto v = DecodeMailAccountCreate(
      R"({"name":"W","IMAP_HOST":"i","imap_port":993,"smtp_host":"s","smtp_port":587,"email":"e","app_password":"p","id":5} x)");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Name, "W");
  EXPECT_EQ(v->IMAPHost, "i");
  EXPECT_EQ(v->IMAPPort, 993);
  EXPECT_EQ(v->SMTPHost, "s");
  EXPECT_EQ(v->SMTPPort, 587);
  EXPECT_EQ(v->Email, "e");
  EXPECT_EQ(v->AppPassword, "p");

  // A null member and a missing one both leave the default, here an empty password and port 0.
  const auto u = DecodeMailAccountUpdate(R"({"name":"W","app_password":null})");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Name, "W");
  EXPECT_EQ(u->AppPassword, "");
  EXPECT_EQ(u->IMAPPort, 0);

  // A body of null counts as valid and leaves the account at its defaults.
  const auto empty = DecodeMailAccountCreate("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Name, "");
}

// One wrong member rejects the entire body, so a caller gets no partly filled struct.
TEST(DecodeBodies, InvalidBodiesAreRejectedAsAWhole) {
  // Numbers are not converted from strings or rounded (993.5 fails), a trailing comma is an error,
  // and the top level may not be a list, string or number.
  for (const char* body : {"", "   ", "{", R"({"imap_port":"993"})", R"({"imap_port":993.5})",
                           R"({"name":1})", R"([])", R"("x")", "12", "nope", R"({"email":"e",})"}) {
    EXPECT_FALSE(DecodeMailAccountCreate(body)) << body;
    EXPECT_FALSE(DecodeMailAccountUpdate(body)) << body;
  }
  for (const char* body :
       {"", R"({"html":"true"})", R"({"to":["a"]})", R"({"subject":false})", "[]"}) {
    EXPECT_FALSE(DecodeSendEmailRequest(body)) << body;
  }
  for (const char* body : {"", R"({"enabled":"true"})", R"({"port":"8080"})", R"({"port":1.5})",
                           R"({"enabled":1})", "true"}) {
    EXPECT_FALSE(DecodeAPISettingsUpdate(body)) << body;
  }
}

TEST(DecodeSendEmailRequest, HTMLFalseIsTheSameAsMissing) {
  const auto a =
      DecodeSendEmailRequest(R"({"to":"a@x, b@y","subject":"S","body":"<b>B</b>","html":false})");
  const auto b = DecodeSendEmailRequest(R"({"to":"a@x, b@y","subject":"S","body":"<b>B</b>"})");
  // Stops the test here if either decode failed, before the results are dereferenced.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->To, "a@x, b@y");
  EXPECT_EQ(a->Subject, "S");
  EXPECT_EQ(a->Body, "<b>B</b>");
  EXPECT_FALSE(a->HTML);
  EXPECT_FALSE(b->HTML);
  const auto c = DecodeSendEmailRequest(R"({"HTML":true})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->HTML);
}

TEST(DecodeAPISettingsUpdate, OptionalMembers) {
  // An empty optional means the body did not set the member, which has to stay distinct from an
  // explicit false or 0.
  struct Case {
    const char* body;
    std::optional<bool> enabled;
    std::optional<std::int64_t> port;
  };
  // With a repeated key the later value counts: port 9000 followed by null ends up unset. Keys
  // match in any letter case, and unknown ones are skipped.
  const Case cases[] = {
      {"{}", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {R"({"enabled":null,"port":null})", std::nullopt, std::nullopt},
      {R"({"Enabled":true})", true, std::nullopt},
      {R"({"enabled":false,"PORT":0})", false, 0},
      {R"({"port":9000,"other":"x"})", std::nullopt, 9000},
      {R"({"port":9000,"port":null})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto v = DecodeAPISettingsUpdate(c.body);
    ASSERT_TRUE(v) << c.body;
    // Comparing the optionals themselves checks presence and value together, so an unset port
    // cannot pass for 0.
    EXPECT_EQ(v->Enabled, c.enabled) << c.body;
    EXPECT_EQ(v->Port, c.port) << c.body;
  }
}

}  // namespace
}  // namespace kvt
