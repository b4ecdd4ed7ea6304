#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "models/json_mapping.h"

namespace kvt {
namespace {

TEST(DecodeSendEmailRequest, CcBccAndTheReplyTarget) {
  struct Case {
    const char* body;
    bool valid;
    std::string cc, bcc, folder;
    std::optional<std::int64_t> uid;
  };
  const std::vector<Case> cases = {
      {R"({"to":"a@x"})", true, "", "", "", std::nullopt},
      {R"({"cc":"c@x, d@x","bcc":"e@x"})", true, "c@x, d@x", "e@x", "", std::nullopt},
      {R"({"reply_to_uid":42,"reply_folder":"Work/\u00c4"})", true, "", "", "Work/\xC3\x84", 42},
      {R"({"reply_to_uid":null})", true, "", "", "", std::nullopt},
      {R"({"reply_to_uid":-1})", true, "", "", "", -1},
      {R"({"reply_to_uid":"42"})", false, "", "", "", std::nullopt},
      {R"({"reply_to_uid":4.5})", false, "", "", "", std::nullopt},
      {R"({"cc":["a@x"]})", false, "", "", "", std::nullopt},
      {R"({"bcc":true})", false, "", "", "", std::nullopt},
      {R"({"reply_folder":1})", false, "", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = DecodeSendEmailRequest(c.body);
    ASSERT_EQ(got.has_value(), c.valid) << c.body;
    if (!got) continue;
    EXPECT_EQ(got->Cc, c.cc) << c.body;
    EXPECT_EQ(got->Bcc, c.bcc) << c.body;
    EXPECT_EQ(got->ReplyFolder, c.folder) << c.body;
    EXPECT_EQ(got->ReplyToUID, c.uid) << c.body;
    // What the body cannot set stays empty: these come from the original and the account.
    EXPECT_TRUE(got->InReplyTo.empty() && got->References.empty() && got->FromName.empty());
    EXPECT_TRUE(got->Attachments.empty());
  }
  EXPECT_TRUE(DecodeSendEmailRequest(R"({"in_reply_to":"<x@y>","from_name":"n"})")->InReplyTo.empty());
}

TEST(DecodeMailAccount, SaveSentIsAnOptionalBoolean) {
  struct Case {
    const char* body;
    bool valid;
    std::optional<bool> save_sent;
  };
  const std::vector<Case> cases = {
      {R"({"name":"n"})", true, std::nullopt},
      {R"({"save_sent":false})", true, false},
      {R"({"save_sent":true})", true, true},
      {R"({"save_sent":null})", true, std::nullopt},
      {R"({"save_sent":"false"})", false, std::nullopt},
      {R"({"save_sent":0})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    for (const auto& got : {DecodeMailAccountCreate(c.body), DecodeMailAccountUpdate(c.body)}) {
      ASSERT_EQ(got.has_value(), c.valid) << c.body;
      if (got) {
        EXPECT_EQ(got->SaveSent, c.save_sent) << c.body;
      }
    }
  }
}

TEST(WriteMailAccount, AnswersNeverShowSaveSent) {
  MailAccount a;
  a.SaveSent = false;
  json::Writer w;
  WriteJSON(w, a);
  EXPECT_EQ(w.Text().find("save_sent"), std::string::npos);
}

}  // namespace
}  // namespace kvt
