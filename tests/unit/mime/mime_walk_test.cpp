// The MIME walk as mail programs really write messages, the part header of one attachment, the
// transfer decoder fed in pieces, the download header of hostile file names, and mailbox names
// in modified UTF-7.
#include "mail/mime/mime_walk.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "mail/mime/mime.h"
#include "mail/mime/mime_parts.h"

#include "crlf.h"

namespace kvt::mail {
namespace {

// One attachment as a line, so that a failing case shows every field at once.
std::string line(const AttachmentInfo& a) {
  // An empty name still prints as "" and an empty id as <>, so a blank field stays visible in a
  // failing comparison. The word inline is added only when the flag is set, which makes its
  // absence part of what is compared.
  return a.Part + " " + a.ContentType + " \"" + a.Filename + "\" " + std::to_string(a.Size) + " <" +
         a.ContentID + ">" + (a.Inline ? " inline" : "");
}

// One raw message with what the walk must find in it. The strings end their lines with a bare \n
// for legibility, and the test passes raw, text and html through withCRLF before using them.
struct WalkCase {
  std::string name;
  std::string raw;
  // Expected bodies are UTF-8 whatever charset the part declares: Gr=FC=DFe in iso-8859-1 must
  // come out with the two-byte forms of both letters. The line end just before a boundary belongs
  // to the boundary, so it is missing here.
  std::string text;
  std::string html;
  // The list is in message order and starts with the section number. Text parts use up numbers
  // too, so the first file after a body is 2, and nesting adds a level: the image in the second
  // part of the Apple Mail case is 2.2. A message that is not multipart is section 1.
  std::vector<std::string> attachments;  // as line() writes them
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// WalkCase. Without it a failing case would be printed as a dump of the bytes of the struct.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

// Each case holds a habit of some mail program or a defect the walk has to survive. Expected names
// are split into adjacent literals where a letter such as b or e follows a \x escape, because the
// escape would otherwise swallow it as another hex digit.
std::vector<WalkCase> walkCases() {
  // Sizes count decoded bytes: JVBE and Ri0xLjQK are 12 base64 characters, hence 9. For an
  // attached message they count its raw text with two-byte line ends: "Subject: ignored", an empty
  // line and y give 16 + 4 + 1 = 21. Such a message is named by its own name parameter, else by
  // its Subject plus .eml, else message.eml, and the parts inside it are not listed. In the last
  // case the final GIF has no closing boundary and must not appear.
  return {
      {"ThunderbirdAlternativeAndContinuedUtf8FileName",
       "From: a@example.com\n"
       "Content-Type: multipart/mixed; boundary=\"------------mix\"\n"
       "\n"
       "This is a multi-part message in MIME format.\n"
       "--------------mix\n"
       "Content-Type: multipart/alternative; boundary=\"------------alt\"\n"
       "\n"
       "--------------alt\n"
       "Content-Type: text/plain; charset=UTF-8; format=flowed\n"
       "Content-Transfer-Encoding: 7bit\n"
       "\n"
       "See the report.\n"
       "--------------alt\n"
       "Content-Type: text/html; charset=UTF-8\n"
       "\n"
       "<p>See the report.</p>\n"
       "--------------alt--\n"
       "\n"
       "--------------mix\n"
       "Content-Type: application/pdf; name=\"report.pdf\"\n"
       "Content-Disposition: attachment;\n"
       " filename*0*=UTF-8''%E6%97%A5%E6%9C%AC%E8%AA%9E%E3%81%AE;\n"
       " filename*1*=%E5%A0%B1%E5%91%8A%2E%70%64%66\n"
       "Content-Transfer-Encoding: base64\n"
       "\n"
       "JVBE\n"
       "Ri0xLjQK\n"
       "--------------mix--\n",
       "See the report.",
       "<p>See the report.</p>",
       {"2 application/pdf "
        "\"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE5\xA0\xB1\xE5\x91\x8A"
        ".pdf\" 9 <>"}},
      {"OutlookEncodedWordNamesInLatin1",
       "Content-Type: multipart/mixed; boundary=\"_004_DB9PR\"\n"
       "\n"
       "--_004_DB9PR\n"
       "Content-Type: text/plain; charset=\"iso-8859-1\"\n"
       "Content-Transfer-Encoding: quoted-printable\n"
       "\n"
       "Gr=FC=DFe\n"
       "--_004_DB9PR\n"
       "Content-Type: application/vnd.openxmlformats-officedocument.spreadsheetml.sheet;\n"
       "\tname=\"=?iso-8859-1?Q?=DCbersicht_M=E4rz.xlsx?=\"\n"
       "Content-Description: =?iso-8859-1?Q?=DCbersicht_M=E4rz.xlsx?=\n"
       "Content-Disposition: attachment;\n"
       "\tfilename=\"=?iso-8859-1?Q?=DCbersicht_M=E4rz.xlsx?=\"; size=4;\n"
       "\tcreation-date=\"Tue, 05 Mar 2024 09:12:44 GMT\"\n"
       "Content-Transfer-Encoding: base64\n"
       "\n"
       "UEsDBA==\n"
       "--_004_DB9PR--\n",
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       "",
       {"2 application/vnd.openxmlformats-officedocument.spreadsheetml.sheet "
        "\"\xC3\x9C"
        "bersicht M\xC3\xA4rz.xlsx\" 4 <>"}},
      {"GmailInlineImageInRelated",
       "Content-Type: multipart/related; boundary=\"000000000000rel\"\n"
       "\n"
       "--000000000000rel\n"
       "Content-Type: multipart/alternative; boundary=\"000000000000alt\"\n"
       "\n"
       "--000000000000alt\n"
       "Content-Type: text/plain; charset=\"UTF-8\"\n"
       "\n"
       "[image: logo.png]\n"
       "--000000000000alt\n"
       "Content-Type: text/html; charset=\"UTF-8\"\n"
       "\n"
       "<div><img src=\"cid:ii_lq1x2y3z0\" alt=\"logo.png\"></div>\n"
       "--000000000000alt--\n"
       "--000000000000rel\n"
       "Content-Type: image/png; name=\"logo.png\"\n"
       "Content-Disposition: inline; filename=\"logo.png\"\n"
       "Content-Transfer-Encoding: base64\n"
       "Content-ID: <ii_lq1x2y3z0>\n"
       "X-Attachment-Id: ii_lq1x2y3z0\n"
       "\n"
       "iVBORw0KGgo=\n"
       "--000000000000rel--\n",
       "[image: logo.png]",
       "<div><img src=\"cid:ii_lq1x2y3z0\" alt=\"logo.png\"></div>",
       {"2 image/png \"logo.png\" 8 <ii_lq1x2y3z0> inline"}},
      {"AppleMailImageWithContentIdAndNoDisposition",
       "Content-Type: multipart/alternative; boundary=\"Apple-Mail=_A1\"\n"
       "\n"
       "--Apple-Mail=_A1\n"
       "Content-Transfer-Encoding: 7bit\n"
       "Content-Type: text/plain; charset=us-ascii\n"
       "\n"
       "Photo below.\n"
       "--Apple-Mail=_A1\n"
       "Content-Type: multipart/related; type=\"text/html\"; boundary=\"Apple-Mail=_B2\"\n"
       "\n"
       "--Apple-Mail=_B2\n"
       "Content-Type: text/html; charset=us-ascii\n"
       "\n"
       "<html><body><img src=\"cid:F00D-BEEF@apple\"></body></html>\n"
       "--Apple-Mail=_B2\n"
       "Content-Transfer-Encoding: base64\n"
       "Content-Type: image/jpeg; x-unix-mode=0644; name=\"IMG_0001.jpeg\"\n"
       "Content-Id: < F00D-BEEF@apple >\n"
       "\n"
       "/9j/\n"
       "4AAQ\n"
       "--Apple-Mail=_B2--\n"
       "\n"
       "--Apple-Mail=_A1--\n",
       "Photo below.",
       "<html><body><img src=\"cid:F00D-BEEF@apple\"></body></html>",
       {"2.2 image/jpeg \"IMG_0001.jpeg\" 6 <F00D-BEEF@apple> inline"}},
      {"ForwardedMessagesAreOneAttachmentEach",
       "Content-Type: multipart/mixed; boundary=fw\n"
       "\n"
       "--fw\n"
       "Content-Type: text/plain\n"
       "\n"
       "See below.\n"
       "--fw\n"
       "Content-Type: message/rfc822\n"
       "\n"
       "Subject: =?UTF-8?Q?Caf=C3=A9_order?=\n"
       "Content-Type: multipart/mixed; boundary=inner\n"
       "\n"
       "--inner\n"
       "Content-Type: text/plain\n"
       "\n"
       "inner text\n"
       "--inner\n"
       "Content-Type: application/pdf; name=inner.pdf\n"
       "\n"
       "x\n"
       "--inner--\n"
       "--fw\n"
       "Content-Type: message/rfc822; name=\"original.eml\"\n"
       "Content-Disposition: attachment\n"
       "\n"
       "Subject: ignored\n"
       "\n"
       "y\n"
       "--fw\n"
       "Content-Type: message/rfc822\n"
       "\n"
       "From: a@example.com\n"
       "\n"
       "no subject\n"
       "--fw--\n",
       "See below.",
       "",
       {"2 message/rfc822 \"Caf\xC3\xA9 order.eml\" 206 <>",
        "3 message/rfc822 \"original.eml\" 21 <>", "4 message/rfc822 \"message.eml\" 33 <>"}},
      {"ImageOnlyMessageIsSectionOne",
       "Content-Type: image/jpeg; name=\"scan.jpg\"\n"
       "Content-Transfer-Encoding: base64\n"
       "\n"
       "/9j/4AAQ\n",
       "",
       "",
       {"1 image/jpeg \"scan.jpg\" 6 <>"}},
      {"MultipartWithoutBoundaryIsText",
       "Content-Type: multipart/mixed\n"
       "\n"
       "--b\n"
       "Content-Type: application/pdf\n"
       "\n"
       "x\n",
       "--b\nContent-Type: application/pdf\n\nx\n",
       "",
       {}},
      {"NamedTextAttachmentIsNotTheBody",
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
       "--b\n"
       "Content-Type: text/plain; charset=utf-8\n"
       "Content-Disposition: inline\n"
       "\n"
       "-- \n"
       "list footer\n"
       "--b--\n",
       "message",
       "",
       {"1 text/plain \"notes.txt\" 5 <>", "3 text/plain \"\" 16 <> inline"}},
      {"OddPartsDegrade",
       "Content-Type: multipart/mixed; boundary=b\n"
       "\n"
       "--b\n"
       "Content-Type: text/html\n"
       "\n"
       "<p>hi</p>\n"
       "--b\n"
       "Content-Type: application/octet-stream\n"
       "Content-Disposition: attachment; filename*=iso-8859-1'fr'caf%E9.bin\n"
       "Content-Transfer-Encoding: quoted-printable\n"
       "\n"
       "=41=42=\n"
       "C\n"
       "--b\n"
       "Content-Type: multipart/digest; boundary=d\n"
       "\n"
       "--d\n"
       "\n"
       "Subject: first\n"
       "\n"
       "one\n"
       "--d--\n"
       "--b\n"
       "Content-Type: multipart/related\n"
       "\n"
       "a multipart without its boundary lists nothing\n"
       "--b\n"
       "Content-Type: text\n"
       "Content-Disposition: attachment; filename=\"odd type\"\n"
       "\n"
       "z\n"
       "--b\n"
       "Content-Type: image/gif\n"
       "Content-ID: <cut>\n"
       "\n"
       "GIF89a cut off by the sender",
       "",
       "<p>hi</p>",
       {"2 application/octet-stream \"caf\xC3\xA9.bin\" 3 <>",
        "3.1 message/rfc822 \"first.eml\" 21 <>", "5 application/octet-stream \"odd type\" 1 <>"}},
  };
}

// The fixture is empty because a case carries all its data in the parameter. It exists only to
// give TEST_P a class with the parameter type.
class Walk : public ::testing::TestWithParam<WalkCase> {};

// Runs one table row through WalkMessage and compares both bodies and the whole attachment list.
TEST_P(Walk, ListsBodiesAndAttachments) {
  const WalkCase& c = GetParam();
  // The conversion must come before the walk, since the expected sizes include two bytes for each
  // line end inside an attached message.
  MessageContent got = WalkMessage(withCRLF(c.raw));
  EXPECT_EQ(got.text, withCRLF(c.text));
  EXPECT_EQ(got.html, withCRLF(c.html));
  std::vector<std::string> lines;
  for (const AttachmentInfo& a : got.attachments) lines.push_back(line(a));
  // Comparing whole vectors also catches an extra, missing or reordered attachment, which a loop
  // over the expected entries could miss.
  EXPECT_EQ(lines, c.attachments);
}

// The lambda makes the case name part of the test name. GoogleTest accepts only unique names of
// letters, digits and underscores there, so a new case must not have spaces or dashes in its name.
INSTANTIATE_TEST_SUITE_P(MailPrograms, Walk, ::testing::ValuesIn(walkCases()),
                         [](const auto& info) { return info.param.name; });

// Holds WalkMessage to the same choice of bodies as parseMIMEMessage, so a change to how one of
// them picks or decodes a body has to be made in the other as well. A plain TEST may share the
// name Walk with the fixture because the parameterized tests are registered under
// MailPrograms/Walk.
TEST(Walk, ChoosesTheReadersBodiesUnlessTheTextIsANamedFile) {
  // These use \r\n directly, as both functions get the string unchanged. They cover an alternative
  // pair, a missing type, a first line that is no header, base64 in a Latin-1 charset (Y2Fm6Q== is
  // caf and the byte E9), and a text part marked as attachment but without a name. A text
  // attachment with a name is left out here, because there the walk lists a file instead of a
  // body.
  const std::vector<std::string> messages = {
      "Content-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\nContent-Type: text/plain\r\n"
      "\r\nfirst\r\n--a\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--a--\r\n",
      "Subject: no type\r\n\r\nplain\r\n",
      "not a header\r\n",
      "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "Y2Fm6Q==\r\n",
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n"
      "Content-Disposition: attachment\r\n\r\nunnamed, so still the text\r\n--b--\r\n",
  };
  for (const std::string& raw : messages) {
    SCOPED_TRACE(raw);
    MessageBodies reader = parseMIMEMessage(raw);
    MessageContent walk = WalkMessage(raw);
    // No expected text is written down: the test checks agreement, and the table above checks the
    // actual values.
    EXPECT_EQ(walk.text, reader.text);
    EXPECT_EQ(walk.html, reader.html);
  }
}

// ---------------------------------------------------------------------------------------------

TEST(ParsePartHeader, ReadsWhatServesOneAttachment) {
  // The expected PartHeader is filled by position: type, file name, transfer encoding, content id,
  // inline flag. Four of these are strings, so reordering the members would still compile and put
  // values in the wrong fields.
  struct Case {
    std::string name;
    std::string header;
    PartHeader want;
  };
  // A missing type becomes text/plain, while one that is present but unreadable, such as pdf,
  // becomes application/octet-stream. A line without a colon voids the whole header, even the good
  // image/png line before it. A Content-ID alone makes a part inline, but an attachment
  // disposition overrules that. In the continued name only the segment with a trailing star is
  // percent-decoded, so Entw%C3%BC and rfe.pdf join to one name. Several headers end without the
  // empty line, which must not matter.
  const std::vector<Case> cases = {
      {"Nothing", "\r\n", {"text/plain", "", "7bit", "", false}},
      {"ContinuedUtf8NameAndUpperCaseEncoding",
       "Content-Type: APPLICATION/PDF\r\n"
       "Content-Disposition: attachment;\r\n"
       " filename*0*=UTF-8''Entw%C3%BC;\r\n"
       " filename*1=rfe.pdf\r\n"
       "Content-Transfer-Encoding: BASE64\r\n"
       "\r\n",
       {"application/pdf", "Entw\xC3\xBCrfe.pdf", "base64", "", false}},
      {"EncodedWordNameFromContentType",
       "Content-Type: image/png; name=\"=?UTF-8?B?5pel5pys6KqeLnBuZw==?=\"\r\n"
       "Content-ID: <img1@example.com>\r\n",
       {"image/png", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.png", "7bit", "img1@example.com", true}},
      {"DispositionNameWinsOverTypeName",
       "Content-Type: text/plain; name=type.txt\r\n"
       "Content-Disposition: inline; filename=\"disposition.txt\"\r\n"
       "Content-Transfer-Encoding: quoted-printable (for mail)\r\n\r\n",
       {"text/plain", "disposition.txt", "quoted-printable", "", true}},
      {"ContentIdWithAttachmentDispositionIsNotInline",
       "Content-ID: <x>\r\nContent-Disposition: attachment\r\n\r\n",
       {"text/plain", "", "7bit", "x", false}},
      {"CarelessParametersKeepTheName",
       "Content-Type: application/octet-stream\r\n"
       "Content-Disposition: attachment; filename=\"a.bin\"; size=12 bytes\r\n\r\n",
       {"application/octet-stream", "a.bin", "7bit", "", false}},
      {"AttachedMessageWithoutName",
       "Content-Type: message/rfc822\r\n\r\n",
       {"message/rfc822", "message.eml", "7bit", "", false}},
      {"AttachedMessageKeepsItsName",
       "Content-Type: message/rfc822; name=\"fwd.eml\"\r\nContent-Transfer-Encoding: 8bit\r\n",
       {"message/rfc822", "fwd.eml", "8bit", "", false}},
      {"UnreadableTypeIsOpaque",
       "Content-Type: pdf\r\n\r\n",
       {"application/octet-stream", "", "7bit", "", false}},
      {"UnreadableHeaderGivesDefaults",
       "Content-Type: image/png\r\nno colon\r\n\r\n",
       {"text/plain", "", "7bit", "", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartHeader got = ParsePartHeader(c.header);
    // Comparing member by member makes a failure name the field that differs.
    EXPECT_EQ(got.content_type, c.want.content_type);
    EXPECT_EQ(got.filename, c.want.filename);
    EXPECT_EQ(got.transfer_encoding, c.want.transfer_encoding);
    EXPECT_EQ(got.content_id, c.want.content_id);
    EXPECT_EQ(got.is_inline, c.want.is_inline);
  }
}

// ---------------------------------------------------------------------------------------------

std::string decodeInPieces(std::string_view encoding, const std::vector<std::string_view>& pieces) {
  // One decoder sees all pieces, because an escape or a base64 group may begin in one piece and
  // end in the next. Each Feed gets the same string, so it has to append to what is already there.
  TransferDecoder decoder(encoding);
  std::string out;
  for (std::string_view piece : pieces) decoder.Feed(piece, out);
  // Finish tells the decoder that the input is over. Only then can a last = be told from the start
  // of an escape whose digits are still to come.
  decoder.Finish(out);
  return out;
}

TEST(TransferDecoder, GivesTheSameBytesWhereverTheInputIsSplit) {
  struct Case {
    std::string encoding;
    std::string input;
    std::string want;
  };
  // Base64 skips characters outside its alphabet, stops at the padding (what follows G8= is
  // ignored) and accepts a tail without padding, so QQ gives A. Quoted-printable drops blanks
  // before a line end, reads lower-case digits, keeps a broken escape such as =ZZ as it stands,
  // and treats = with blanks after it as a soft break. In ==41 the first = is literal and the rest
  // is A. With 7bit even =3D passes through untouched.
  const std::vector<Case> cases = {
      {"base64", "SGVs\r\nbG8s\r\nIHdv\r\ncmxk", "Hello, world"},
      {"base64", "SG Vs!b*G8=\r\nIGlnbm9yZWQ=", "Hello"},
      {"base64", "QQ", "A"},
      {"quoted-printable", "soft=\r\nbreak and =C3=A9=\r\n", "softbreak and \xC3\xA9"},
      {"quoted-printable", "pad  \t\r\nline\nbare =3d\n", "pad\r\nline\nbare =\n"},
      {"quoted-printable", "keep =ZZ and =4\r\n= \r\nx", "keep =ZZ and =4\r\nx"},
      {"quoted-printable", "a\rb =\r", "a\rb "},
      {"quoted-printable", "==41 ends=", "=A ends"},
      {"7bit", "a=3Db\r\n", "a=3Db\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding + ": " + c.input);
    // The one-shot function sets the reference, and the pieces below must reach the same result.
    EXPECT_EQ(DecodeTransferEncoding(c.input, c.encoding), c.want);
    const std::string_view in = c.input;
    // Tries each pair of cut points with i <= j, including empty pieces at the start, middle and
    // end. An input of n bytes gives (n+1)(n+2)/2 splits, so the two bytes of QQ give 6.
    for (std::size_t i = 0; i <= in.size(); ++i) {
      for (std::size_t j = i; j <= in.size(); ++j) {
        // ASSERT ends the test at the first bad split, since one defect would otherwise be
        // reported for many pairs of cut points.
        ASSERT_EQ(decodeInPieces(c.encoding, {in.substr(0, i), in.substr(i, j - i), in.substr(j)}),
                  c.want)
            << "split at " << i << " and " << j;
      }
    }
    // Single bytes go beyond the three pieces above: the decoder must carry its state across each
    // position of the input in one run.
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
    EXPECT_EQ(decodeInPieces(c.encoding, bytes), c.want);
  }
}

// ---------------------------------------------------------------------------------------------

TEST(AttachmentDisposition, NeverSendsAnUnsafeNameRaw) {
  // Pairs a file name with the complete header value, so that quoting, order and separators are
  // fixed as well.
  struct Case {
    std::string filename;
    std::string want;
  };
  // In the quoted name each control character, quote, slash, backslash, percent sign or non-ASCII
  // character becomes one underscore. It counts characters, not bytes: the two bytes C3 BC give
  // one underscore, two Japanese characters give two. Only when something was replaced does
  // filename* follow with the full name percent-encoded, so CR and LF appear there as %0D%0A and
  // cannot end the header line. An empty name becomes attachment.
  const std::vector<Case> cases = {
      {"report.pdf", "attachment; filename=\"report.pdf\""},
      {"", "attachment; filename=\"attachment\""},
      {"../../etc/passwd",
       "attachment; filename=\".._.._etc_passwd\"; filename*=UTF-8''..%2F..%2Fetc%2Fpasswd"},
      {"..\\boot.ini", "attachment; filename=\".._boot.ini\"; filename*=UTF-8''..%5Cboot.ini"},
      {"a\r\nSet-Cookie: x=1",
       "attachment; filename=\"a__Set-Cookie: x=1\"; "
       "filename*=UTF-8''a%0D%0ASet-Cookie%3A%20x%3D1"},
      {"say \"hi\".txt",
       "attachment; filename=\"say _hi_.txt\"; filename*=UTF-8''say%20%22hi%22.txt"},
      {"tab\tnul\x7F.txt",
       "attachment; filename=\"tab_nul_.txt\"; filename*=UTF-8''tab%09nul%7F.txt"},
      {"100%.txt", "attachment; filename=\"100_.txt\"; filename*=UTF-8''100%25.txt"},
      {"Entw\xC3\xBCrfe.pdf",
       "attachment; filename=\"Entw_rfe.pdf\"; filename*=UTF-8''Entw%C3%BCrfe.pdf"},
      {"\xE6\x97\xA5\xE6\x9C\xAC.txt",
       "attachment; filename=\"__.txt\"; filename*=UTF-8''%E6%97%A5%E6%9C%AC.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    EXPECT_EQ(AttachmentDisposition(c.filename), c.want);
  }
}

// ---------------------------------------------------------------------------------------------

TEST(MailboxName, EncodesAndDecodesBothWays) {
  // Each pair is checked in both directions, so a name belongs here only if decoding its wire form
  // gives back exactly the same bytes.
  struct Case {
    std::string utf8;
    std::string wire;
  };
  // Printable ASCII stays as it is except &, which becomes &-. Other characters are written as
  // UTF-16 in base64 between & and -, with a comma in place of the slash. For U+00FC the 16 bits
  // and two zero bits of filling make 000000 001111 110000, which is APw. The emoji needs a
  // surrogate pair, so its 32 bits take six characters. Quotes and backslashes pass unchanged,
  // while a tab is encoded.
  const std::vector<Case> cases = {
      {"INBOX", "INBOX"},
      {"", ""},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "&ZeVnLIqe-"},
      {"~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
       "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"Entw\xC3\xBCrfe", "Entw&APw-rfe"},
      {"A&B", "A&-B"},
      {"\xC3\xA9&", "&AOk-&-"},
      {"Fun/\xF0\x9F\x98\x80", "Fun/&2D3eAA-"},
      {"Say \"hi\" \\ back", "Say \"hi\" \\ back"},
      {"a\tb", "a&AAk-b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(EncodeMailboxName(c.utf8), c.wire);
    EXPECT_EQ(DecodeMailboxName(c.wire), c.utf8);
  }
}

// The decoder accepts a single spelling for each name, so two different wire names cannot decode
// to the same mailbox.
TEST(MailboxName, RefusesWhatNoEncoderWrites) {
  // In &AOl- the 18 bits hold U+00E9 and then 01. The spare bits have to be zero, so the only
  // accepted form is &AOk-. In &A- there are 6 bits where one character needs 16.
  const std::vector<std::string> malformed = {
      "&ZeVnLIqe",        // the run never ends
      "&Ze!nLIqe-",       // not the modified base64 alphabet
      "&U/BTFw-",         // '/' where ',' belongs
      "&AGE-",            // printable ASCII encoded
      "&2D0-",            // a high surrogate alone
      "&3gA-",            // a low surrogate alone
      "&2D0AYQ-",         // a high surrogate before a plain character
      "&AOk-&AOk-",       // one run split in two
      "&A-",              // fewer bits than one character
      "&AOl-",            // bits left over that are not zero
      "Entw\xC3\xBCrfe",  // raw 8-bit bytes
      "tab\there",        // a control byte
  };
  for (const std::string& wire : malformed) {
    SCOPED_TRACE(wire);
    EXPECT_EQ(DecodeMailboxName(wire), std::nullopt);
  }
}

// Encoding does not fail on a bad byte, but it loses it: FF becomes U+FFFD, whose bits give the
// run ,,0 on the wire.
TEST(MailboxName, EncodesBytesThatAreNotUtf8AsReplacementCharacters) {
  EXPECT_EQ(EncodeMailboxName("a\xFF"
                              "b"),
            "a&,,0-b");
  // Decoding returns the replacement character and not the original byte, so such a name does not
  // survive the round trip.
  EXPECT_EQ(DecodeMailboxName("a&,,0-b"),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace kvt::mail
