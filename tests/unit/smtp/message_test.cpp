#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/smtp/smtp_message.h"
#include "sample_date.h"
#include "support/reference_base64.h"

namespace kvt::mail {
namespace {

std::vector<std::string> splitCRLF(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(text.substr(pos));
      return lines;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
}

std::string header(const std::string& message) {
  return message.substr(0, message.find("\r\n\r\n") + 2);
}
std::string body(const std::string& message) {
  return message.substr(message.find("\r\n\r\n") + 4);
}

std::string decodeQuotedPrintable(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '=') {
      out += in[i];
    } else if (in.substr(i + 1, 2) == "\r\n") {
      i += 2;  // soft line break
    } else {
      out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

TEST(SMTPMessage, PlainASCIIMessageHasTheHeaderLinesInOrder) {
  SendEmailRequest r{"a@x, b@x ,, c@x", "Hello", "Line one\nLine two", false};
  std::string msg = buildSMTPMessage("me@example.test", r, sampleDate(), "0123abcd");
  EXPECT_EQ(msg,
            "From: me@example.test\r\n"
            "To: a@x, b@x ,, c@x\r\n"
            "Subject: Hello\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=\"UTF-8\"\r\n"
            "Date: Tue, 15 Dec 2026 14:03:22 +0100\r\n"
            "Message-ID: <0123abcd@example.test>\r\n"
            "\r\n"
            "Line one\nLine two");
}

TEST(SMTPMessage, HTMLSelectsTheHTMLContentType) {
  SendEmailRequest r{"a@x", "s", "<p>hi</p>", true};
  std::string h = header(buildSMTPMessage("me@x", r, sampleDate(), "id"));
  EXPECT_NE(h.find("\r\nContent-Type: text/html; charset=\"UTF-8\"\r\n"), std::string::npos);
  EXPECT_EQ(h.find("text/plain"), std::string::npos);
}

TEST(SMTPMessage, LineBreaksInToAndSubjectBecomeBlanks) {
  SendEmailRequest r{"a@x\r\nBcc: evil@x", "Hi\r\nX-Injected: yes\nmore", "body", false};
  std::string msg = buildSMTPMessage("me@x", r, sampleDate(), "id");
  std::vector<std::string> lines = splitCRLF(header(msg));
  ASSERT_EQ(lines.size(), 8u);  // seven fields and the empty end
  EXPECT_EQ(lines[1], "To: a@x  Bcc: evil@x");
  EXPECT_EQ(lines[2], "Subject: Hi  X-Injected: yes more");
  EXPECT_EQ(lines[3], "MIME-Version: 1.0");
  EXPECT_EQ(msg.find("\nBcc"), std::string::npos);
}

TEST(SMTPMessage, NonASCIISubjectIsWrittenAsFoldedEncodedWords) {
  const std::vector<std::string> subjects = {
      "Grüße",
      "Привет, как дела? Это длинная тема письма, которая не помещается в одну строку",
      "日本語の件名はとても長くなることがありますので折り返しが必要です。日本語の件名",
      "mixed ascii and one é at the very end of quite a long subject line here",
      "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀",
  };
  for (const std::string& subject : subjects) {
    SendEmailRequest r{"a@x", subject, "b", false};
    std::string h = header(buildSMTPMessage("me@x", r, sampleDate(), "id"));
    std::size_t start = h.find("Subject: ");
    std::size_t end = h.find("\r\nMIME-Version");
    std::string field = h.substr(start, end - start);
    std::string decoded;
    for (const std::string& line : splitCRLF(field)) {
      EXPECT_LE(line.size(), 78u) << line;
      std::string_view word = line;
      word.remove_prefix(word.find("=?"));
      ASSERT_EQ(word.substr(0, 10), "=?UTF-8?B?") << line;
      ASSERT_EQ(word.substr(word.size() - 2), "?=") << line;
      std::string part = kvt::test::ReferenceDecodeBase64(word.substr(10, word.size() - 12));
      // Each word holds whole characters (RFC 2047 §5).
      EXPECT_NE(static_cast<unsigned char>(part.front()) & 0xC0, 0x80) << subject;
      decoded += part;
    }
    EXPECT_EQ(decoded, subject);
  }
  // An ASCII subject stays as it is.
  EXPECT_EQ(encodeSubject("Plain =?subject?="), "Plain =?subject?=");
}

TEST(SMTPMessage, BodyIsQuotedPrintableOnlyWhenNeeded) {
  struct Case {
    std::string body;
    bool qp;
  };
  const std::vector<Case> cases = {
      {"plain ascii\nwith lines\n", false}, {std::string(998, 'a') + "\r\nok", false},
      {std::string(999, 'a'), true},        {"caf\xC3\xA9\n", true},
      {"tab\tand = sign\n", false},
  };
  for (const Case& c : cases) {
    SendEmailRequest r{"a@x", "s", c.body, false};
    std::string msg = buildSMTPMessage("me@x", r, sampleDate(), "id");
    bool hasCTE = header(msg).find("\r\nContent-Transfer-Encoding: quoted-printable\r\n") !=
                  std::string::npos;
    EXPECT_EQ(hasCTE, c.qp) << c.body.substr(0, 30);
    if (!c.qp) {
      EXPECT_EQ(body(msg), c.body);
      continue;
    }
    // The field sits right after Content-Type; the encoded body is 7-bit with short lines.
    EXPECT_NE(
        msg.find("charset=\"UTF-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\nDate: "),
        std::string::npos);
    for (const std::string& line : splitCRLF(body(msg))) {
      EXPECT_LE(line.size(), 76u);
      for (unsigned char ch : line) EXPECT_LT(ch, 0x80);
    }
  }
}

TEST(SMTPMessage, QuotedPrintableRoundTrips) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"caf\xC3\xA9", "caf=C3=A9"},
      {"a=b", "a=3Db"},
      {"trailing space \nnext", "trailing space=20\r\nnext"},
      {"trailing tab\t", "trailing tab=09"},
      {"crlf\r\nkept", "crlf\r\nkept"},
      {".dot stays for the data writer", ".dot stays for the data writer"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(encodeQuotedPrintable(in), want) << in;

  std::string longLine;
  for (int i = 0; i < 400; ++i) longLine += (i % 7 == 0) ? "\xC3\xA9" : (i % 11 == 0 ? " = " : "x");
  std::string encoded = encodeQuotedPrintable(longLine + "\n" + longLine);
  for (const std::string& line : splitCRLF(encoded)) EXPECT_LE(line.size(), 76u);
  EXPECT_EQ(decodeQuotedPrintable(encoded), longLine + "\r\n" + longLine);
}

TEST(SMTPMessage, MessageIDUsesTheSendersDomain) {
  SendEmailRequest r{"a@x", "s", "b", false};
  EXPECT_NE(buildSMTPMessage("me@mail.example.org", r, sampleDate(), "ff00")
                .find("Message-ID: <ff00@mail.example.org>\r\n"),
            std::string::npos);
  EXPECT_NE(buildSMTPMessage("nodomain", r, sampleDate(), "ff00")
                .find("Message-ID: <ff00@localhost>\r\n"),
            std::string::npos);
}

TEST(SMTPMessage, DateIsRFC5322WithTheZoneOffset) {
  struct Case {
    std::int64_t unix;
    std::int32_t offset;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, 0, "Thu, 1 Jan 1970 00:00:00 +0000"},
      {1797339802, 3600, "Tue, 15 Dec 2026 14:03:22 +0100"},
      {1797339802, -5 * 3600 - 1800, "Tue, 15 Dec 2026 07:33:22 -0530"},
      {951782400, 0, "Tue, 29 Feb 2000 00:00:00 +0000"},
      {1735689599, 3600, "Wed, 1 Jan 2025 00:59:59 +0100"},
      {1735689599, -3600, "Tue, 31 Dec 2024 22:59:59 -0100"},
      {-62135596800, 0, "Mon, 1 Jan 0001 00:00:00 +0000"},
  };
  for (const Case& c : cases) {
    TimePoint t;
    t.unix_seconds = c.unix;
    t.offset_seconds = c.offset;
    EXPECT_EQ(formatMailDate(t), c.want);
  }
}

TEST(SMTPDataWriter, MakesCRLFLineEndsAndDoublesLeadingDots) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a\nb", "a\r\nb\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      {".start\n.\nmid.dot\n..two", "..start\r\n..\r\nmid.dot\r\n...two\r\n"},
      {"x\r\n.\r\n", "x\r\n..\r\n"},
      // A bare CR ends a line too, so no dot after it can end the data early.
      {"a\r.\rb", "a\r\n..\r\nb\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"", "\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(dataTransparency(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kvt::mail

namespace kvt::mail {
namespace {

TEST(SMTPMessage, Base64MatchesTheRFC4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0u@x\0pw", 7), "AHVAeABwdw=="},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(encodeBase64(in), want);
}

}  // namespace
}  // namespace kvt::mail
