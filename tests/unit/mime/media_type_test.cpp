// The media-type parser and the transfer decoders on their own.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mail/mime/mime_parts.h"

namespace kvt::mail {
namespace {

struct MediaCase {
  std::string value;
  std::optional<std::string> type;  // empty: the value is refused
  std::map<std::string, std::string> params;
};

TEST(ParseMediaType, ReadsTypeAndParameters) {
  const std::vector<MediaCase> cases = {
      {"text/plain", "text/plain", {}},
      {"  Text/HTML ; Charset=\"UTF-8\"", "text/html", {{"charset", "UTF-8"}}},
      {"multipart/mixed; boundary=\"a \\\"q\\\" b\"",
       "multipart/mixed",
       {{"boundary", "a \"q\" b"}}},
      {"text/plain; charset=us-ascii (Plain text)", "text/plain", {{"charset", "us-ascii"}}},
      {"text/plain;charset=utf-8;", "text/plain", {{"charset", "utf-8"}}},
      {"text/plain;; format=flowed", "text/plain", {{"format", "flowed"}}},
      {"multipart/alternative; boundary=----=_Part_0_1.2",
       "multipart/alternative",
       {{"boundary", "----=_Part_0_1.2"}}},
      {"application/pdf; name*=utf-8''%E2%82%AC%20rates.pdf",
       "application/pdf",
       {{"name", "\xE2\x82\xAC rates.pdf"}}},
      {"application/pdf; name*=iso-8859-1'fr'caf%E9", "application/pdf", {{"name", "caf\xC3\xA9"}}},
      {"application/pdf; name*0*=utf-8''a%C3; name*1*=%A9; name*2=\" z\"",
       "application/pdf",
       {{"name", "a\xC3\xA9 z"}}},
      {"application/pdf; name=plain; name*=''ext", "application/pdf", {{"name", "ext"}}},
      {"application/pdf; name*1=b; name*0=a; name*3=lost", "application/pdf", {{"name", "ab"}}},
      {"application/pdf; name*2=no-start", "application/pdf", {}},
      {"text/plain; percent*=''100%", "text/plain", {{"percent", "100%"}}},
      {"", std::nullopt, {}},
      {"text", std::nullopt, {}},
      {"text/", std::nullopt, {}},
      {"/plain", std::nullopt, {}},
      {"text/plain; charset", std::nullopt, {}},
      {"text/plain; =utf-8", std::nullopt, {}},
      {"text/plain; charset=", std::nullopt, {}},
      {"text/plain; charset=\"utf-8", std::nullopt, {}},
      {"text/plain charset=utf-8", std::nullopt, {}},
      {"text/plain; charset=a; CHARSET=b", std::nullopt, {}},
  };
  for (const MediaCase& c : cases) {
    SCOPED_TRACE(c.value);
    std::optional<MediaType> got = ParseMediaType(c.value);
    ASSERT_EQ(got.has_value(), c.type.has_value());
    if (!got) continue;
    EXPECT_EQ(got->type, *c.type);
    const std::map<std::string, std::string> params(got->params.begin(), got->params.end());
    EXPECT_EQ(params, c.params);
  }
}

TEST(DecodeTransferEncoding, RemovesBase64AndQuotedPrintable) {
  struct Case {
    std::string encoding;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"base64", "SGVsbG8=", "Hello"},
      {" BASE64 ", "SGVs\r\nbG8=\r\n", "Hello"},
      {"base64", "SGVsbG8", "Hello"},             // padding missing
      {"base64", "SG\tVs bG8=ignored", "Hello"},  // decoding ends at the padding
      {"base64", "S", ""},                        // a lone sextet makes no byte
      {"base64", "", ""},
      {"quoted-printable", "a=\r\nb=0D=0A", "ab\r\n"},
      {"QUOTED-PRINTABLE", "soft= \t\r\nbreak", "softbreak"},
      {"quoted-printable", "trailing   \r\nspace\t\n", "trailing\r\nspace\n"},
      {"quoted-printable", "=G1 = =\n=", "=G1 = "},
      {"7bit", "a=3Db", "a=3Db"},
      {"8bit", "caf\xE9", "caf\xE9"},
      {"binary", "x", "x"},
      {"", "SGVsbG8=", "SGVsbG8="},
      {"x-uuencode", "begin", "begin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding + " " + c.body);
    EXPECT_EQ(DecodeTransferEncoding(c.body, c.encoding), c.want);
  }
}

}  // namespace
}  // namespace kvt::mail
