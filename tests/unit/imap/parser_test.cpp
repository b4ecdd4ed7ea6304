// The response parser, fed each input whole, split in two at every byte offset, and byte by
// byte: the responses must come out the same every way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/imap/imap_parser.h"
#include "wire_text.h"

namespace kvt::mail::imap {
namespace {

using namespace std::string_literals;

std::string describeAddresses(const std::vector<Address>& list) {
  std::string out = "(";
  for (const Address& a : list) {
    if (out.size() > 1) out += ";";
    if (a.group_marker) out += "group:";
    out += a.name + "/" + a.adl + "/" + a.mailbox + "/" + a.host;
  }
  return out + ")";
}

std::string describe(const Response& r) {
  std::string out;
  switch (r.type) {
    case Response::Type::Continuation:
      return "+ " + r.text;
    case Response::Type::Tagged:
      out = r.tag;
      break;
    case Response::Type::Untagged:
      out = "*";
      break;
  }
  if (r.IsStatus()) {
    out += " " + r.status;
    if (r.code) {
      out += " [" + r.code->name;
      for (const auto& a : r.code->args) out += " " + a;
      out += "]";
    }
    if (!r.text.empty()) out += " " + r.text;
    return out;
  }
  if (r.number || r.name == "FETCH" || r.name == "EXISTS") out += " " + std::to_string(r.number);
  out += " " + r.name;
  for (const auto& c : r.capabilities) out += " " + c;
  for (auto n : r.search) out += " " + std::to_string(n);
  if (r.fetch) {
    const FetchData& f = *r.fetch;
    if (f.flags) {
      out += " FLAGS(";
      for (std::size_t i = 0; i < f.flags->size(); ++i) out += (i ? " " : "") + (*f.flags)[i];
      out += ")";
    }
    if (f.envelope) {
      const Envelope& e = *f.envelope;
      out += " ENV(" + e.date + "|" + e.subject + "|" + describeAddresses(e.from) + "|" +
             describeAddresses(e.sender) + "|" + describeAddresses(e.reply_to) + "|" +
             describeAddresses(e.to) + "|" + describeAddresses(e.cc) + "|" +
             describeAddresses(e.bcc) + "|" + e.in_reply_to + "|" + e.message_id + ")";
    }
    for (const BodySection& b : f.sections) {
      out += " BODY[" + b.section + "]";
      if (b.origin) out += "<" + std::to_string(*b.origin) + ">";
      out += b.data ? "=" + *b.data : "=NIL";
    }
  }
  return out;
}

struct Fed {
  std::vector<std::string> responses;
  bool error = false;
  std::string error_text;
};

// Feeds the pieces in order, collecting every complete response.
Fed feed(const std::vector<std::string>& pieces) {
  Fed out;
  ResponseParser p;
  for (const std::string& piece : pieces) {
    std::size_t at = 0;
    while (true) {
      auto o = p.Consume(piece.data() + at, piece.size() - at);
      EXPECT_LE(o.used, piece.size() - at);
      at += o.used;
      if (o.state == ResponseParser::State::Error) {
        out.error = true;
        out.error_text = p.ErrorText();
        return out;
      }
      if (o.state == ResponseParser::State::Complete) {
        out.responses.push_back(describe(p.Take()));
        continue;
      }
      EXPECT_EQ(at, piece.size()) << "need more, yet bytes were left";
      break;
    }
  }
  return out;
}

struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> expected;
};

const std::string kRfcEnvelope =
    "* 12 FETCH (FLAGS (\\Seen) INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" RFC822.SIZE 4286 "
    "ENVELOPE (\"Wed, 17 Jul 1996 02:23:25 -0700 (PDT)\" \"IMAP4rev1 WG mtg summary and "
    "minutes\" ((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) ((\"Terry Gray\" NIL "
    "\"gray\" \"cac.washington.edu\")) ((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) "
    "((NIL NIL \"imap\" \"cac.washington.edu\")) ((NIL NIL \"minutes\" \"CNRI.Reston.VA.US\")"
    "(\"John Klensin\" NIL \"KLENSIN\" \"MIT.EDU\")) NIL NIL "
    "\"<B27397-0100000@cac.washington.edu>\") BODY (\"TEXT\" \"PLAIN\" (\"CHARSET\" "
    "\"US-ASCII\") NIL NIL \"7BIT\" 3028 92))\r\n";

const std::vector<Case> kCases = {
    {"greeting with capabilities",
     "* OK [CAPABILITY IMAP4rev1 LOGINDISABLED AUTH=PLAIN] Dovecot ready.\r\n",
     {"* OK [CAPABILITY IMAP4rev1 LOGINDISABLED AUTH=PLAIN] Dovecot ready."}},
    {"refusal with BADCHARSET list",
     "a3 NO [BADCHARSET (US-ASCII)] Unsupported charset\r\n",
     {"a3 NO [BADCHARSET US-ASCII] Unsupported charset"}},
    {"bare BADCHARSET", "a3 NO [BADCHARSET] no\r\n", {"a3 NO [BADCHARSET] no"}},
    {"refusal without text", "a2 BAD\r\n", {"a2 BAD"}},
    {"status word in lower case", "a1 ok done\r\n", {"a1 OK done"}},
    {"text keeps brackets after the code", "a1 NO [ALERT] see [here]\r\n",
     {"a1 NO [ALERT] see [here]"}},
    {"bye", "* BYE Logging out\r\n", {"* BYE Logging out"}},
    {"continuation", "+ Ready for literal data\r\n", {"+ Ready for literal data"}},
    {"bare continuation", "+\r\n", {"+ "}},
    {"exists", "* 172 EXISTS\r\n", {"* 172 EXISTS"}},
    {"zero exists", "* 0 EXISTS\r\n", {"* 0 EXISTS"}},
    {"search", "* SEARCH 2 84 882\r\n", {"* SEARCH 2 84 882"}},
    {"empty search", "* SEARCH\r\n", {"* SEARCH"}},
    {"search with modseq", "* SEARCH 1 3 (MODSEQ 917162500)\r\n", {"* SEARCH 1 3"}},
    {"capability", "* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED\r\n",
     {"* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED"}},
    {"permanent flags code", "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n",
     {"* OK [PERMANENTFLAGS \\Deleted \\Seen \\*] Limited"}},
    {"other untagged data", "* LIST (\\HasNoChildren) \"/\" INBOX\r\n", {"* LIST"}},
    {"system flags in canonical case",
     "* 12 FETCH (FLAGS (\\seen \\ANSWERED \\fLaGgEd \\deleted \\draft \\recent $Junk "
     "\\Custom))\r\n",
     {"* 12 FETCH FLAGS(\\Seen \\Answered \\Flagged \\Deleted \\Draft \\Recent $Junk "
      "\\Custom)"}},
    {"empty flags and skipped items", "* 3 FETCH (UID 7 RFC822.SIZE 44 MODSEQ (12) FLAGS ())\r\n",
     {"* 3 FETCH FLAGS()"}},
    {"envelope of RFC 3501 §6.4.5", kRfcEnvelope,
     {"* 12 FETCH FLAGS(\\Seen) ENV(Wed, 17 Jul 1996 02:23:25 -0700 (PDT)|IMAP4rev1 WG mtg "
      "summary and minutes|(Terry Gray//gray/cac.washington.edu)|(Terry "
      "Gray//gray/cac.washington.edu)|(Terry Gray//gray/cac.washington.edu)|(//imap/"
      "cac.washington.edu)|(//minutes/CNRI.Reston.VA.US;John Klensin//KLENSIN/MIT.EDU)|()||"
      "<B27397-0100000@cac.washington.edu>)"}},
    {"quoted escapes",
     "* 1 FETCH (ENVELOPE (NIL \"say \\\"hi\\\" \\\\ bye\" NIL NIL NIL NIL NIL NIL NIL NIL))\r\n",
     {"* 1 FETCH ENV(|say \"hi\" \\ bye|()|()|()|()|()|()||)"}},
    {"literal inside an envelope",
     "* 1 FETCH (ENVELOPE (NIL {5}\r\nh\xc3\xa9l) ((\"A\" NIL \"a\" \"b.c\")) NIL NIL NIL NIL "
     "NIL NIL NIL NIL))\r\n",
     {"* 1 FETCH ENV(|h\xc3\xa9l)|(A//a/b.c)|()|()|()|()|()||)"}},
    {"group syntax",
     "* 2 FETCH (ENVELOPE (NIL \"s\" NIL NIL NIL ((NIL NIL \"undisclosed-recipients\" NIL)(NIL "
     "NIL NIL NIL)) NIL NIL NIL NIL))\r\n",
     {"* 2 FETCH ENV(|s|()|()|()|(group://undisclosed-recipients/;group:///)|()|()||)"}},
    {"whole message as a literal that looks like IMAP inside",
     "* 4 FETCH (FLAGS (\\Seen) BODY[] " + lit("Subject: x {5}\r\n\r\nbody) a1 OK\r\n)\r\n") +
         ")\r\n",
     {"* 4 FETCH FLAGS(\\Seen) BODY[]=Subject: x {5}\r\n\r\nbody) a1 OK\r\n)\r\n"}},
    {"body before flags", "* 4 FETCH (BODY[] {2}\r\nhi FLAGS (\\Seen))\r\n",
     {"* 4 FETCH FLAGS(\\Seen) BODY[]=hi"}},
    {"empty literal", "* 4 FETCH (BODY[] {0}\r\n)\r\n", {"* 4 FETCH BODY[]="}},
    {"NIL body", "* 4 FETCH (BODY[] NIL)\r\n", {"* 4 FETCH BODY[]=NIL"}},
    {"quoted body", "* 4 FETCH (BODY[TEXT] \"short\")\r\n", {"* 4 FETCH BODY[TEXT]=short"}},
    {"section with header list and origin",
     "* 4 FETCH (BODY[HEADER.FIELDS (DATE \"FROM\")]<0> {6}\r\nDate:x)\r\n",
     {"* 4 FETCH BODY[HEADER.FIELDS (DATE \"FROM\")]<0>=Date:x"}},
    {"binary bytes in a literal",
     "* 5 FETCH (BODY[] " + lit("\0\xff\r\n\x01)"s) + ")\r\n",
     {"* 5 FETCH BODY[]=\0\xff\r\n\x01)"s}},
    {"literal8", "* 5 FETCH (BINARY[] ~{3}\r\nabc)\r\n", {"* 5 FETCH BODY[]=abc"}},
    {"bare line feed", "a1 OK done\n", {"a1 OK done"}},
    {"several responses in one stream",
     "* 2 EXISTS\r\n* 1 FETCH (FLAGS (\\Seen))\r\n+ go\r\na9 OK [READ-WRITE] done\r\n",
     {"* 2 EXISTS", "* 1 FETCH FLAGS(\\Seen)", "+ go", "a9 OK [READ-WRITE] done"}},
};

TEST(ImapParser, ParsesResponsesHoweverTheBytesArrive) {
  for (const Case& c : kCases) {
    for (const auto& pieces : splits(c.input)) {
      Fed got = feed(pieces);
      ASSERT_FALSE(got.error) << c.name << ": " << got.error_text << " (pieces "
                              << pieces.size() << ", first " << pieces[0].size() << ")";
      ASSERT_EQ(got.responses, c.expected)
          << c.name << " (pieces " << pieces.size() << ", first " << pieces[0].size() << ")";
    }
  }
}

struct BadCase {
  const char* name;
  std::string input;
};

const std::vector<BadCase> kBadCases = {
    {"unknown tagged status", "a1 MAYBE fine\r\n"},
    {"unterminated list", "* 1 FETCH (FLAGS (\\Seen)\r\n"},
    {"unterminated quoted string", "* 1 FETCH (ENVELOPE (\"open))\r\n"},
    {"literal past 32 bits", "* 1 FETCH (BODY[] {99999999999}\r\n"},
    {"message number past 32 bits", "* 99999999999 EXISTS\r\n"},
    {"empty line", "\r\n"},
    {"word in a search answer", "* SEARCH 1 x\r\n"},
    {"unterminated section", "* 1 FETCH (BODY[ {3}\r\nabc)\r\n"},
    {"nesting past the limit",
     "* 1 FETCH (ENVELOPE " + std::string(200, '(') + std::string(200, ')') + ")\r\n"},
    {"missing space after tag", "a1\r\n"},
};

TEST(ImapParser, RejectsMalformedResponsesHoweverTheBytesArrive) {
  for (const BadCase& c : kBadCases) {
    for (const auto& pieces : splits(c.input)) {
      Fed got = feed(pieces);
      ASSERT_TRUE(got.error) << c.name;
      ASSERT_TRUE(got.responses.empty()) << c.name;
      ASSERT_FALSE(got.error_text.empty()) << c.name;
    }
  }
}

TEST(ImapParser, ReportsTheBytesOfOneResponseOnly) {
  const std::string first = "* 1 FETCH (BODY[] {3}\r\nabc)\r\n";
  const std::string stream = first + "a1 OK done\r\n";
  ResponseParser p;
  auto o = p.Consume(stream.data(), stream.size());
  EXPECT_EQ(o.state, ResponseParser::State::Complete);
  EXPECT_EQ(o.used, first.size());
  p.Take();
  o = p.Consume(stream.data() + first.size(), stream.size() - first.size());
  EXPECT_EQ(o.state, ResponseParser::State::Complete);
  EXPECT_EQ(describe(p.Take()), "a1 OK done");
}

TEST(ImapParser, StoresALargeLiteralOnceAtItsSize) {
  const std::size_t size = 10 * 1024 * 1024;
  std::string body(size, 'x');
  for (std::size_t i = 0; i < size; i += 77) body[i] = (i % 2) ? '\n' : ')';
  const std::string head = "* 1 FETCH (FLAGS () BODY[] {" + std::to_string(size) + "}\r\n";
  ResponseParser p;
  ASSERT_EQ(p.Consume(head.data(), head.size()).state, ResponseParser::State::NeedMore);
  for (std::size_t at = 0; at < size; at += 65536) {
    std::size_t n = std::min<std::size_t>(65536, size - at);
    auto o = p.Consume(body.data() + at, n);
    ASSERT_EQ(o.state, ResponseParser::State::NeedMore);
    ASSERT_EQ(o.used, n);
  }
  ASSERT_EQ(p.Consume(")\r\n", 3).state, ResponseParser::State::Complete);
  Response r = p.Take();
  ASSERT_TRUE(r.fetch);
  ASSERT_EQ(r.fetch->sections.size(), 1u);
  const std::string& data = *r.fetch->sections[0].data;
  EXPECT_EQ(data, body);
  // Reserved at the announced size up front: no growth by doubling on the way.
  EXPECT_LT(data.capacity(), size + size / 8);
}

TEST(ImapParser, CanonicalFlagLeavesKeywordsAlone) {
  EXPECT_EQ(CanonicalFlag("\\SEEN"), "\\Seen");
  EXPECT_EQ(CanonicalFlag("\\seen"), "\\Seen");
  EXPECT_EQ(CanonicalFlag("seen"), "seen");
  EXPECT_EQ(CanonicalFlag("$Forwarded"), "$Forwarded");
}

}  // namespace
}  // namespace kvt::mail::imap
