// Raw messages and the text and HTML bodies a reader should see in them.
#include "mail/mime/mime.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "crlf.h"

namespace kvt::mail {
namespace {

struct Case {
  std::string name;
  std::string raw;  // written with "\n"; run with CRLF and with bare LF unless `exact`
  std::string text;
  std::string html;
  bool exact = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

template <std::size_t N>
std::string bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

// `levels` multiparts nested in one another around one text part.
std::string nested(int levels) {
  std::string entity = "Content-Type: text/plain\n\ndeep";
  for (int i = levels; i >= 1; --i) {
    std::string b = "level" + std::to_string(i);
    entity = "Content-Type: multipart/mixed; boundary=" + b + "\n\n--" + b + "\n" + entity +
             "\n--" + b + "--";
  }
  return entity;
}

const std::string kAlternative =
    "--alt\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "\n"
    "Hello\n"
    "--alt\n"
    "Content-Type: text/html; charset=utf-8\n"
    "\n"
    "<p>Hello</p>\n"
    "--alt--\n";

std::vector<Case> cases() {
  return {
      {"Empty", "", "", ""},
      {"QuotedPrintableTextAndBase64Html",
       "From: a@example.com\n"
       "Subject: both\n"
       "MIME-Version: 1.0\n"
       "Content-Type: multipart/alternative; boundary=\"b1\"\n"
       "\n"
       "--b1\n"
       "Content-Type: text/plain; charset=utf-8\n"
       "Content-Transfer-Encoding: quoted-printable\n"
       "\n"
       "Caf=C3=A9 au=\n"
       " lait =3D 2=E2=82=AC\n"
       "--b1\n"
       "Content-Type: text/html; charset=utf-8\n"
       "Content-Transfer-Encoding: base64\n"
       "\n"
       "PHA+Q2Fm\n"
       "w6k8L3A+\n"
       "--b1--\n",
       "Caf\xC3\xA9 au lait = 2\xE2\x82\xAC", "<p>Caf\xC3\xA9</p>"},
      {"SinglePartQuotedPrintable",
       "Content-Type: text/plain; charset=utf-8\n"
       "Content-Transfer-Encoding: Quoted-Printable\n"
       "\n"
       "line one is lon=\n"
       "g\n"
       "x=3Dy   \n"
       "bad =ZZ and =4\n"
       "lower =c3=a9=",
       "line one is long\nx=y\nbad =ZZ and =4\nlower \xC3\xA9", ""},
      {"MixedWithAlternativeAndPdf",
       "Content-Type: multipart/mixed; boundary=\"mix\"\n"
       "\n"
       "--mix\n"
       "Content-Type: multipart/alternative; boundary=alt\n"
       "\n" +
           kAlternative +
           "--mix\n"
           "Content-Type: application/pdf; name=\"a.pdf\"\n"
           "Content-Disposition: attachment; filename=\"a.pdf\"\n"
           "Content-Transfer-Encoding: base64\n"
           "\n"
           "JVBERi0xLjQgZmFrZQ==\n"
           "--mix--\n",
       "Hello", "<p>Hello</p>"},
      {"FirstTextEmptySecondWins",
       "Content-Type: multipart/mixed; boundary=b\n"
       "\n"
       "--b\n"
       "Content-Type: text/plain\n"
       "\n"
       "\n"
       "--b\n"
       "Content-Type: text/plain\n"
       "\n"
       "second\n"
       "--b\n"
       "Content-Type: text/plain\n"
       "\n"
       "third\n"
       "--b--\n",
       "second", ""},
      {"PlainAttachmentBeforeTextFillsText",
       "Content-Type: multipart/mixed; boundary=b\n"
       "\n"
       "--b\n"
       "Content-Type: text/plain; name=notes.txt\n"
       "Content-Disposition: attachment; filename=notes.txt\n"
       "\n"
       "notes\n"
       "--b\n"
       "Content-Type: text/plain\n"
       "\n"
       "message\n"
       "--b--\n",
       "notes", ""},
      {"UppercaseHtmlInLatin1",
       "Content-Type: TEXT/HTML; charset=\"ISO-8859-1\"\n"
       "\n"
       "<p>caf\xE9</p>",
       "", "<p>caf\xC3\xA9</p>"},
      {"Windows1252Base64HtmlPart",
       "Content-Type: multipart/alternative; boundary=b\n"
       "\n"
       "--b\n"
       "Content-Type: text/html; charset=windows-1252\n"
       "Content-Transfer-Encoding: BASE64\n"
       "\n"
       "R3L832U=\n"
       "--b--\n",
       "",
       "Gr\xC3\xBC\xC3\x9F"
       "e"},
      {"UnknownCharsetLeftAsIs",
       "Content-Type: text/plain; charset=x-no-such-charset\n"
       "\n"
       "caf\xE9",
       "caf\xE9", ""},
      {"BytesThatDoNotConvertLeftAsIs",
       "Content-Type: text/plain; charset=utf-16\n"
       "Content-Transfer-Encoding: base64\n"
       "\n"
       "YQ==",  // one byte: half a UTF-16 unit
       "a", ""},
      {"MalformedBase64SkipsStrayCharacters",
       "Content-Type: text/plain\n"
       "Content-Transfer-Encoding: base64\n"
       "\n"
       "aGVs!bG93\n"
       " b3Js*ZA==",
       "helloworld", ""},
      {"Base64WithNothingDecodableLeavesTextEmpty",
       "Content-Type: multipart/alternative; boundary=b\n"
       "\n"
       "--b\n"
       "Content-Type: text/plain\n"
       "Content-Transfer-Encoding: base64\n"
       "\n"
       "!!!!\n"
       "--b\n"
       "Content-Type: text/plain\n"
       "\n"
       "fallback\n"
       "--b--\n",
       "fallback", ""},
      {"MultipartWithoutBoundaryIsText",
       "Content-Type: multipart/mixed\n"
       "\n"
       "--b\n"
       "Content-Type: text/plain\n"
       "\n"
       "x\n"
       "--b--\n",
       "--b\nContent-Type: text/plain\n\nx\n--b--\n", ""},
      {"ImageIsNeitherBody",
       "Content-Type: image/png\n"
       "Content-Transfer-Encoding: base64\n"
       "\n"
       "iVBORw0KGgo=\n",
       "", ""},
      {"FirstLineNotAHeader",
       "This is not a header\n"
       "Content-Type: text/html\n"
       "\n"
       "<p>x</p>",
       "This is not a header\nContent-Type: text/html\n\n<p>x</p>", ""},
      {"MalformedLineInHeader",
       "Subject: hi\n"
       "no colon here\n"
       "\n"
       "body",
       "Subject: hi\nno colon here\n\nbody", ""},
      {"HeaderWithoutEmptyLine", "Content-Type: text/plain\nSubject: only a header", "", ""},
      {"NoContentTypeIsText", "Subject: hi\n\nplain body\n", "plain body\n", ""},
      {"NoContentTypeStillDecodesTransferEncoding",
       "Content-Transfer-Encoding: quoted-printable\n\na=3Db", "a=b", ""},
      {"EmptyContentTypeIsText", "Content-Type:\n\nbody", "body", ""},
      {"MalformedParametersAreText", "Content-Type: text/html; charset\n\n<p>x</p>", "<p>x</p>",
       ""},
      {"FirstContentTypeWinsAndNamesIgnoreCase",
       "content-TYPE: text/html\n"
       "Content-Type: text/plain\n"
       "\n"
       "<b>x</b>",
       "", "<b>x</b>"},
      {"FoldedContentTypeWithComment",
       "Content-Type: multipart/alternative; (generated)\n"
       "\tboundary=\"alt\"\n"
       "\n" +
           kAlternative,
       "Hello", "<p>Hello</p>"},
      {"OtherTextTypeIsNeitherBody", "Content-Type: text/calendar\n\nBEGIN:VCALENDAR", "", ""},
      {"PreambleAndEpilogueIgnored",
       "Content-Type: multipart/mixed; boundary=b\n"
       "\n"
       "This is a multi-part message in MIME format.\n"
       "--b\n"
       "Content-Type: text/plain\n"
       "\n"
       "inside\n"
       "--b--\n"
       "epilogue\n"
       "--b\n"
       "Content-Type: text/html\n"
       "\n"
       "<p>after the close</p>\n",
       "inside", ""},
      {"BoundaryLikeLinesInsideContent",
       "Content-Type: multipart/mixed; boundary=b\n"
       "\n"
       "--b\n"
       "Content-Type: text/plain\n"
       "\n"
       "--bx\n"
       " --b\n"
       "a--b\n"
       "--b--x\n"
       "--b-\n"
       "--b \t\n"
       "Content-Type: text/html\n"
       "\n"
       "<p>after a padded boundary</p>\n"
       "--b--   \n",
       "--bx\n --b\na--b\n--b--x\n--b-", "<p>after a padded boundary</p>"},
      {"InnerBoundaryExtendsOuter",
       "Content-Type: multipart/mixed; boundary=\"=_o\"\n"
       "\n"
       "--=_o\n"
       "Content-Type: multipart/alternative; boundary=\"=_o_i\"\n"
       "\n"
       "--=_o_i\n"
       "Content-Type: text/plain\n"
       "\n"
       "inner\n"
       "--=_o_i--\n"
       "--=_o\n"
       "Content-Type: text/html\n"
       "\n"
       "<p>outer</p>\n"
       "--=_o--\n",
       "inner", "<p>outer</p>"},
      {"LastBoundaryWithoutClose",
       "Content-Type: multipart/mixed; boundary=b\n"
       "\n"
       "--b\n"
       "Content-Type: text/plain\n"
       "\n"
       "hello\n"
       "--b",
       "hello", ""},
      {"CutOffPartIsUnreadable",
       "Content-Type: multipart/mixed; boundary=b\n"
       "\n"
       "--b\n"
       "Content-Type: text/plain\n"
       "\n"
       "before\n"
       "--b\n"
       "Content-Type: text/html\n"
       "\n"
       "<p>cut",
       "before", ""},
      {"CutOffInnerMultipartEndsOnlyItsOwnWalk",
       "Content-Type: multipart/mixed; boundary=o\n"
       "\n"
       "--o\n"
       "Content-Type: multipart/alternative; boundary=i\n"
       "\n"
       "--i\n"
       "Content-Type: text/html\n"
       "\n"
       "<p>cut\n"
       "--o\n"
       "Content-Type: text/plain\n"
       "\n"
       "outer\n"
       "--o--\n",
       "outer", ""},
      {"UnreadablePartHeaderEndsTheWalk",
       "Content-Type: multipart/mixed; boundary=b\n"
       "\n"
       "--b\n"
       "Content-Type: text/plain\n"
       "\n"
       "found first\n"
       "--b\n"
       "not a header line\n"
       "--b\n"
       "Content-Type: text/html\n"
       "\n"
       "<p>never reached</p>\n"
       "--b--\n",
       "found first", ""},
      {"NoBoundaryLineInBody", "Content-Type: multipart/mixed; boundary=b\n\njust text\n", "", ""},
      {"PartsWithoutOrWithBadTypeSkipped",
       "Content-Type: multipart/mixed; boundary=b\n"
       "\n"
       "--b\n"
       "\n"
       "no type\n"
       "--b\n"
       "Content-Type: text\n"
       "\n"
       "bad type\n"
       "--b\n"
       "Content-Type: multipart/related\n"
       "\n"
       "no boundary\n"
       "--b\n"
       "Content-Type: text/plain\n"
       "\n"
       "good\n"
       "--b--\n",
       "good", ""},
      {"PartHeaderWithoutBody",
       "Content-Type: multipart/mixed; boundary=b\n"
       "\n"
       "--b\n"
       "Content-Type: text/plain\n"
       "--b\n"
       "Content-Type: text/plain\n"
       "\n"
       "second\n"
       "--b--",
       "second", ""},
      {"ExtendedBoundaryParameter",
       "Content-Type: multipart/mixed; boundary*0=\"ab\"; boundary*1=cd\n"
       "\n"
       "--abcd\n"
       "Content-Type: text/plain; charset*=iso-8859-1''utf-8\n"
       "\n"
       "joined\n"
       "--abcd--\n",
       "joined", ""},
      {"UnquotedBoundaryWithEquals",
       "Content-Type: multipart/alternative; boundary=----=_Part_1\n"
       "\n"
       "------=_Part_1\n"
       "Content-Type: text/plain\n"
       "\n"
       "ok\n"
       "------=_Part_1--\n",
       "ok", ""},
      {"Nested32Levels", nested(32), "deep", ""},
      {"NestingBeyond32Skipped", nested(33), "", ""},
      {"DeepNestingKeepsLaterSiblings",
       "Content-Type: multipart/mixed; boundary=top\n"
       "\n"
       "--top\n" +
           nested(40) +
           "\n"
           "--top\n"
           "Content-Type: text/html\n"
           "\n"
           "<p>sibling</p>\n"
           "--top--\n",
       "", "<p>sibling</p>"},
      {"MixedLineEnds",
       "Content-Type: multipart/alternative; boundary=b\r\n"
       "\r\n"
       "--b\n"
       "Content-Type: text/plain\r\n"
       "\n"
       "one\r\ntwo\n"
       "--b\r\n"
       "Content-Type: text/html\n"
       "\r\n"
       "<p/>\r\n"
       "--b--",
       "one\r\ntwo", "<p/>", true},
      {"BinaryBytesAndNulKept", bytes("Content-Type: text/plain; charset=utf-8\r\n\r\na\0b\xFF"),
       bytes("a\0b\xFF"), "", true},
  };
}

class Extraction : public ::testing::TestWithParam<std::tuple<Case, bool>> {};

TEST_P(Extraction, GivesTextAndHtml) {
  const auto& [c, crlf] = GetParam();
  std::string raw = crlf ? withCRLF(c.raw) : c.raw;
  std::string text = crlf ? withCRLF(c.text) : c.text;
  std::string html = crlf ? withCRLF(c.html) : c.html;
  MessageBodies got = parseMIMEMessage(raw);
  EXPECT_EQ(got.text, text);
  EXPECT_EQ(got.html, html);
}

std::vector<std::tuple<Case, bool>> runs() {
  std::vector<std::tuple<Case, bool>> out;
  for (const Case& c : cases()) {
    out.emplace_back(c, false);
    if (!c.exact) out.emplace_back(c, true);
  }
  return out;
}

std::string runName(const ::testing::TestParamInfo<std::tuple<Case, bool>>& info) {
  const Case& c = std::get<0>(info.param);
  return c.name + (c.exact ? "" : std::get<1>(info.param) ? "_CRLF" : "_LF");
}

INSTANTIATE_TEST_SUITE_P(Messages, Extraction, ::testing::ValuesIn(runs()), runName);

}  // namespace
}  // namespace kvt::mail
