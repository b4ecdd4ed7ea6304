#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/smtp/smtp_reply.h"

namespace kvt::mail {
namespace {

using State = SMTPReplyParse::State;

struct WholeReply {
  std::string bytes;
  int code;
  std::vector<std::string> lines;
  std::string text;
};

const std::vector<WholeReply> kReplies = {
    {"220 smtp.test ESMTP ready\r\n", 220, {"smtp.test ESMTP ready"}, "220 smtp.test ESMTP ready"},
    {"250-smtp.test\r\n250-SIZE 33554432\r\n250-8BITMIME\r\n250 AUTH PLAIN LOGIN\r\n",
     250,
     {"smtp.test", "SIZE 33554432", "8BITMIME", "AUTH PLAIN LOGIN"},
     "250 smtp.test\nSIZE 33554432\n8BITMIME\nAUTH PLAIN LOGIN"},
    {"535 5.7.8 Authentication credentials invalid\r\n",
     535,
     {"5.7.8 Authentication credentials invalid"},
     "535 5.7.8 Authentication credentials invalid"},
    {"221\r\n", 221, {""}, "221"},
    {"354 \r\n", 354, {""}, "354"},
    // Bare LF line ends, as some servers send them.
    {"250-a\n250 b\n", 250, {"a", "b"}, "250 a\nb"},
};

// Every reply, fed whole and cut at every byte offset: a cut reply needs more, the whole one is
// complete and uses exactly its own bytes even with the next reply behind it.
TEST(SMTPReplyParser, ReadsWholeRepliesAtEveryCut) {
  for (const WholeReply& c : kReplies) {
    for (std::size_t cut = 0; cut < c.bytes.size(); ++cut) {
      SMTPReplyParse p = parseSMTPReply(std::string_view(c.bytes).substr(0, cut));
      EXPECT_EQ(p.state, State::needMore) << c.bytes << " cut at " << cut;
    }
    for (const std::string& tail :
         {std::string(), std::string("250 next\r\n"), std::string("25")}) {
      SMTPReplyParse p = parseSMTPReply(c.bytes + tail);
      ASSERT_EQ(p.state, State::complete) << c.bytes;
      EXPECT_EQ(p.used, c.bytes.size());
      EXPECT_EQ(p.reply.code, c.code);
      EXPECT_EQ(p.reply.lines, c.lines);
      EXPECT_EQ(p.reply.Text(), c.text);
    }
  }
}

TEST(SMTPReplyParser, RefusesMalformedReplies) {
  const std::vector<std::string> bad = {
      "hello\r\n",
      "25\r\n",
      "2x0 ok\r\n",
      "250_ok\r\n",
      "650 out of range\r\n",
      "250-first\r\n251 code changed\r\n",
      "\r\n",
      std::string(9000, 'a'),                              // a line that never ends
      "250-" + std::string(9000, 'x') + "\r\n250 ok\r\n",  // a line over the cap
  };
  for (const std::string& b : bad) {
    SMTPReplyParse p = parseSMTPReply(b);
    EXPECT_EQ(p.state, State::failed) << b.substr(0, 40);
    EXPECT_FALSE(p.error.empty());
  }
  // A reply that goes on without end is cut off too.
  std::string endless;
  while (endless.size() < 70000) endless += "250-SIZE 1\r\n";
  EXPECT_EQ(parseSMTPReply(endless).state, State::failed);
}

TEST(SMTPReplyParser, FindsAdvertisedExtensions) {
  SMTPReplyParse p = parseSMTPReply(
      "250-smtp.test greets localhost\r\n250-8bitmime\r\n250-SIZE 100\r\n250 SMTPUTF8\r\n");
  ASSERT_EQ(p.state, State::complete);
  EXPECT_TRUE(p.reply.Advertises("8BITMIME"));
  EXPECT_TRUE(p.reply.Advertises("SMTPUTF8"));
  EXPECT_TRUE(p.reply.Advertises("SIZE"));
  EXPECT_FALSE(p.reply.Advertises("STARTTLS"));
  // The first line is the server's name, not an extension.
  EXPECT_FALSE(p.reply.Advertises("smtp.test"));
  EXPECT_FALSE(p.reply.Advertises("8BIT"));
}

}  // namespace
}  // namespace kvt::mail
