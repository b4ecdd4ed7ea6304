// Charset conversion and RFC 2047 encoded words in header text.
#include "mail/mime/encoded_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvt::mail {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(DecodeHeaderText, DecodesEncodedWords) {
  const std::vector<Case> cases = {
      {"", ""},
      {"Plain subject", "Plain subject"},
      {"=?UTF-8?B?Q2Fmw6k=?=", "Caf\xC3\xA9"},
      {"=?utf-8?q?Caf=C3=A9_au_lait?=", "Caf\xC3\xA9 au lait"},
      {"=?utf-8?B?Q2Fmw6k?=", "Caf\xC3\xA9"},  // padding missing
      {"=?ISO-8859-1?Q?Caf=E9?=", "Caf\xC3\xA9"},
      {"=?iso-8859-1?b?Q2Fm6Q==?=", "Caf\xC3\xA9"},
      {"=?windows-1252?Q?=80_5?=", "\xE2\x82\xAC 5"},
      {"=?KOI8-R?B?8NLJ18XU?=", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"=?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?=", "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88"},
      {"=?us-ascii*en?Q?hello?=", "hello"},
      {"Re: =?utf-8?q?x?= and more", "Re: x and more"},
      {"Re:=?utf-8?q?x?=", "Re:x"},
      {"\"=?utf-8?q?J=C3=B6rg?=\" <j@example.com>", "\"J\xC3\xB6rg\" <j@example.com>"},
      // White space between adjacent words goes, folding included; other white space stays.
      {"=?utf-8?q?a?= =?utf-8?q?b?=", "ab"},
      {"=?utf-8?q?a?=\r\n =?UTF-8?B?Yg==?=\t=?iso-8859-1?q?=E9?=", "ab\xC3\xA9"},
      {"=?utf-8?q?a?= b =?utf-8?q?c?=", "a b c"},
      {"=?utf-8?q?a_?= =?utf-8?q?_b?=", "a  b"},
      // A character split between two words.
      {"=?utf-8?q?=C3?= =?utf-8?q?=A9?=", "\xC3\xA9"},
      {"=?ISO-2022-JP?B?GyRCJUYbKEI=?= =?ISO-2022-JP?B?GyRCJTklSBsoQg==?=",
       "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88"},
      // Unknown charsets and malformed words stay as sent.
      {"=?x-no-such-charset?Q?abc?=", "=?x-no-such-charset?Q?abc?="},
      {"=?utf-8?q?a?= =?x-unknown?q?b?=", "a =?x-unknown?q?b?="},
      {"=?utf-8?x?abc?=", "=?utf-8?x?abc?="},
      {"=?utf-8?q?abc", "=?utf-8?q?abc"},
      {"=?utf-8?q?a b?=", "=?utf-8?q?a b?="},
      {"=?utf-8?b?!!!!?=", "=?utf-8?b?!!!!?="},
      {"=?utf-8?b?Q?=", "=?utf-8?b?Q?="},
      {"=?utf-8?q?a=ZZ?=", "=?utf-8?q?a=ZZ?="},
      {"=??q?a?=", "=??q?a?="},
      {"=?utf-8//IGNORE?q?a?=", "=?utf-8//IGNORE?q?a?="},
      {"=?utf-16?q?=00?=", "=?utf-16?q?=00?="},  // half a UTF-16 unit
      {"=?=?utf-8?q?ok?=", "=?ok"},
      {"=?utf-8?q?"
       "?=",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DecodeHeaderText(c.in), c.want);
  }
}

TEST(ToUTF8, ConvertsKnownCharsets) {
  struct Conv {
    std::string bytes;
    std::string charset;
    std::string want;
  };
  const std::vector<Conv> cases = {
      {"caf\xE9", "ISO-8859-1", "caf\xC3\xA9"},
      {"caf\xE9", "iso-8859-1", "caf\xC3\xA9"},
      {"caf\xE9", " Latin1 ", "caf\xC3\xA9"},
      {"\x80", "windows-1252", "\xE2\x82\xAC"},
      {"\xF0\xD2\xC9\xD7\xC5\xD4", "koi8-r", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"\x1B$B%F%9%H\x1B(B", "iso-2022-jp", "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88"},
      // Left as they are: UTF-8 and ASCII, no charset, unknown charsets, bytes that fail.
      {"caf\xE9", "utf-8", "caf\xE9"},
      {"caf\xE9", "US-ASCII", "caf\xE9"},
      {"caf\xE9", "", "caf\xE9"},
      {"caf\xE9", "x-no-such-charset", "caf\xE9"},
      {"caf\xE9", "latin1//TRANSLIT", "caf\xE9"},
      {"\x82", "shift_jis", "\x82"},
  };
  for (const Conv& c : cases) {
    SCOPED_TRACE(c.charset);
    EXPECT_EQ(ToUTF8(c.bytes, c.charset), c.want);
  }
}

}  // namespace
}  // namespace kvt::mail
