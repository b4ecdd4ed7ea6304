#include "models/mailbox_json.h"

#include <gtest/gtest.h>

#include "models/json_mapping.h"

namespace kvt {
namespace {

template <class T>
std::string ToJSON(const T& v) {
  json::Writer w;
  WriteJSON(w, v);
  return w.Take();
}

MessageSummary summary() {
  MessageSummary m;
  m.UID = 4294967295u;
  m.From = "Ann Lee <ann@example.org>";
  m.To = {"a@example.org", "B <b@example.org>"};
  m.Subject = "Entwürfe & <Pläne>";
  m.Date = ParseStoredTime("2006-01-02 15:04:05-07:00");
  m.IsFlagged = true;
  m.HasAttachments = true;
  m.Size = 10485760;
  return m;
}

TEST(MailboxJSON, RecordsWriteEveryKeyInOrder) {
  Folder f{"Entwürfe/日本語", "/", "drafts", 12, 3};
  EXPECT_EQ(ToJSON(f),
            R"({"name":"Entwürfe/日本語","delimiter":"/","special_use":"drafts","total":12,"unread":3})");

  // Empty address lists stay arrays; the largest UID stays unsigned.
  const char* summaryText =
      R"({"uid":4294967295,"from":"Ann Lee \u003cann@example.org\u003e",)"
      R"("to":["a@example.org","B \u003cb@example.org\u003e"],"cc":[],)"
      R"("subject":"Entwürfe \u0026 \u003cPläne\u003e","date":"2006-01-02T15:04:05-07:00",)"
      R"("is_read":false,"is_flagged":true,"has_attachments":true,"size":10485760})";
  EXPECT_EQ(ToJSON(summary()), summaryText);

  MessagePage page;
  page.Total = 41;
  page.Page = 3;
  page.PageSize = 20;
  page.UIDValidity = 1700000000;
  EXPECT_EQ(ToJSON(page),
            R"({"messages":[],"total":41,"page":3,"page_size":20,"uid_validity":1700000000})");
  page.Messages = {summary()};
  EXPECT_EQ(ToJSON(page), std::string(R"({"messages":[)") + summaryText +
                              R"(],"total":41,"page":3,"page_size":20,"uid_validity":1700000000})");

  FullMessage m;
  m.UID = 7;
  m.UIDValidity = 9;
  m.From = "a@example.org";
  m.To = {"b@example.org"};
  m.Cc = {"c@example.org"};
  m.ReplyTo = {"r@example.org"};
  m.Date = ParseStoredTime("2025-01-31 17:05:09");
  m.Subject = "S";
  m.MessageID = "<id@x>";
  m.References = "<a@x> <b@x>";
  m.TextBody = "t";
  m.HTMLBody = "<p>h</p>";
  m.Attachments = {{"2", "a\"b.txt", "text/plain", 5, "", false},
                   {"1.2", "", "image/png", 0, "logo@x", true}};
  m.IsRead = true;
  EXPECT_EQ(ToJSON(m),
            R"({"uid":7,"from":"a@example.org","to":["b@example.org"],"cc":["c@example.org"],)"
            R"("reply_to":["r@example.org"],"date":"2025-01-31T17:05:09Z","subject":"S",)"
            R"("message_id":"\u003cid@x\u003e","references":"\u003ca@x\u003e \u003cb@x\u003e",)"
            R"("text_body":"t","html_body":"\u003cp\u003eh\u003c/p\u003e","attachments":[)"
            R"({"part":"2","filename":"a\"b.txt","content_type":"text/plain","size":5,)"
            R"("content_id":"","inline":false},)"
            R"({"part":"1.2","filename":"","content_type":"image/png","size":0,)"
            R"("content_id":"logo@x","inline":true}],)"
            R"("is_read":true,"is_flagged":false,"uid_validity":9})");
}

TEST(MailboxJSON, FlagChangeBodies) {
  struct Case {
    const char* body;
    bool valid;
    std::optional<bool> read;
    std::optional<bool> flagged;
  };
  const Case cases[] = {
      {R"({"is_read":true})", true, true, std::nullopt},
      {R"({"is_flagged":false})", true, std::nullopt, false},
      {R"({"is_read":false,"is_flagged":true,"other":1})", true, false, true},
      {R"({"is_read":null})", true, std::nullopt, std::nullopt},
      {"{}", true, std::nullopt, std::nullopt},
      {"", false, std::nullopt, std::nullopt},
      {"{", false, std::nullopt, std::nullopt},
      {R"({"is_read":"true"})", false, std::nullopt, std::nullopt},
      {R"({"is_flagged":1})", false, std::nullopt, std::nullopt},
      {"[true]", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto got = DecodeMessageFlagsUpdate(c.body);
    ASSERT_EQ(got.has_value(), c.valid);
    if (!got) continue;
    EXPECT_EQ(got->IsRead, c.read);
    EXPECT_EQ(got->IsFlagged, c.flagged);
  }
}

}  // namespace
}  // namespace kvt
