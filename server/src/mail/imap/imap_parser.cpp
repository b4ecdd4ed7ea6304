#include "mail/imap/imap_parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "core/ascii.h"

namespace kvt::mail::imap {
namespace {

// Nesting deeper than this is no answer to anything we ask; it only threatens the stack.
constexpr int kMaxDepth = 64;
// A literal's announced size is only a promise; memory is reserved up to this much at once.
constexpr std::size_t kMaxReserve = 64u << 20;

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool isDigit(int c) { return c >= '0' && c <= '9'; }

std::optional<std::uint32_t> parseNumber(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!isDigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// "{123}" (or the literal8 form "~{123}", RFC 3516) closing a line: the size of the literal that
// follows the line's CRLF.
std::optional<std::uint32_t> literalSuffix(std::string_view line) {
  if (line.size() < 3 || line.back() != '}') return std::nullopt;
  std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  return parseNumber(line.substr(open + 1, line.size() - open - 2));
}

struct ParseError {
  std::string text;
};

// Walks the lines of one response, stepping over literals as it meets them.
class Cursor {
 public:
  Cursor(std::vector<std::string>& lines, std::vector<std::string>& literals)
      : lines_(lines), literals_(literals) {}

  int peek() const {
    const std::string& l = lines_[line_];
    return pos_ < l.size() ? static_cast<unsigned char>(l[pos_]) : -1;
  }
  bool atLineEnd() const { return pos_ >= lines_[line_].size(); }
  void advance() { ++pos_; }
  bool eat(char c) {
    if (peek() != static_cast<unsigned char>(c)) return false;
    ++pos_;
    return true;
  }
  void skipSpaces() {
    while (peek() == ' ') ++pos_;
  }
  void expectSpace() {
    if (peek() != ' ') fail("expected a space");
    skipSpaces();
  }
  // The rest of the current line.
  std::string_view rest() const {
    const std::string& l = lines_[line_];
    return std::string_view(l).substr(std::min(pos_, l.size()));
  }
  void skipToLineEnd() { pos_ = lines_[line_].size(); }

  [[noreturn]] void fail(const char* what) const { throw ParseError{what}; }

  // A run of atom characters, also ended by any of stops.
  std::string_view atom(std::string_view stops = {}) {
    const std::string& l = lines_[line_];
    std::size_t start = pos_;
    while (pos_ < l.size()) {
      unsigned char c = static_cast<unsigned char>(l[pos_]);
      if (c <= 0x20 || c == 0x7f || c == '(' || c == ')' || c == '"' || c == '{' ||
          stops.find(static_cast<char>(c)) != std::string_view::npos) {
        break;
      }
      ++pos_;
    }
    return std::string_view(l).substr(start, pos_ - start);
  }

  std::string quoted() {
    // RFC 3501 §9 quoted: only \\ and \" are escapes; a lone backslash keeps the next byte.
    const std::string& l = lines_[line_];
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (pos_ >= l.size()) fail("unterminated quoted string");
      char c = l[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (pos_ >= l.size()) fail("unterminated quoted string");
        c = l[pos_++];
      }
      out.push_back(c);
    }
  }

  // At "{n}" or "~{n}" closing the line: the literal's bytes, moved out of the framing.
  std::string literal() {
    std::string_view r = rest();
    if (!r.empty() && r.front() == '~') r.remove_prefix(1);
    if (r.size() < 3 || r.front() != '{' || r.back() != '}' ||
        !parseNumber(r.substr(1, r.size() - 2)) || line_ >= literals_.size()) {
      fail("malformed literal");
    }
    std::string out = std::move(literals_[line_]);
    ++line_;
    pos_ = 0;
    return out;
  }

  Value value(int depth) {
    if (depth > kMaxDepth) fail("nesting too deep");
    Value v;
    int c = peek();
    if (c == '(') {
      advance();
      v.kind = Value::Kind::List;
      while (true) {
        skipSpaces();
        if (eat(')')) break;
        if (atLineEnd()) fail("unterminated list");
        v.list.push_back(value(depth + 1));
      }
    } else if (c == '"') {
      v.kind = Value::Kind::String;
      v.text = quoted();
    } else if (c == '{' || c == '~') {
      v.kind = Value::Kind::String;
      v.text = literal();
    } else {
      std::string_view a = atom();
      if (a.empty()) fail("unexpected character");
      if (EqualsNoCase(a, "NIL")) {
        v.kind = Value::Kind::Nil;
      } else {
        v.kind = Value::Kind::Atom;
        v.text = std::string(a);
      }
    }
    return v;
  }

  // The section text of BODY[...]: up to the matching bracket, quoted strings respected.
  std::string section() {
    const std::string& l = lines_[line_];
    ++pos_;  // '['
    std::size_t start = pos_;
    int depth = 0;
    while (pos_ < l.size()) {
      char c = l[pos_];
      if (c == '"') {
        quoted();
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (c == ']' && depth <= 0) {
        std::string out = l.substr(start, pos_ - start);
        ++pos_;
        return out;
      }
      ++pos_;
    }
    fail("unterminated section");
  }

 private:
  std::vector<std::string>& lines_;
  std::vector<std::string>& literals_;
  std::size_t line_ = 0;
  std::size_t pos_ = 0;
};

std::string nstring(const Value& v) { return v.kind == Value::Kind::List ? std::string() : v.text; }

std::vector<Address> addressList(const Value& v) {
  std::vector<Address> out;
  if (!v.IsList()) return out;
  for (const Value& item : v.list) {
    if (!item.IsList() || item.list.size() < 4) continue;
    Address a;
    a.name = nstring(item.list[0]);
    a.adl = nstring(item.list[1]);
    a.mailbox = nstring(item.list[2]);
    a.host = nstring(item.list[3]);
    a.group_marker = item.list[3].kind == Value::Kind::Nil;
    out.push_back(std::move(a));
  }
  return out;
}

// RFC 3501 §7.4.2 ENVELOPE; missing trailing fields read as NIL.
Envelope envelope(const Value& v) {
  Envelope e;
  static const Value nil;
  auto at = [&](std::size_t i) -> const Value& { return i < v.list.size() ? v.list[i] : nil; };
  e.date = nstring(at(0));
  e.subject = nstring(at(1));
  e.from = addressList(at(2));
  e.sender = addressList(at(3));
  e.reply_to = addressList(at(4));
  e.to = addressList(at(5));
  e.cc = addressList(at(6));
  e.bcc = addressList(at(7));
  e.in_reply_to = nstring(at(8));
  e.message_id = nstring(at(9));
  return e;
}

std::string lowerText(const Value& v) {
  std::string out = v.kind == Value::Kind::List ? std::string() : v.text;
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// A parameter list ("name" "value" ...) that names a file: name, name*, filename, filename*,
// and their RFC 2231 continuations (name*0, filename*0*).
bool namesFile(const Value& params) {
  if (!params.IsList()) return false;
  for (std::size_t i = 0; i + 1 < params.list.size(); i += 2) {
    std::string key = lowerText(params.list[i]);
    std::string_view k(key);
    if (k.substr(0, 4) == "name" || k.substr(0, 8) == "filename") {
      std::string_view after = k.substr(k.substr(0, 4) == "name" ? 4 : 8);
      if (after.empty() || after.front() == '*') return true;
    }
  }
  return false;
}

void disposition(const Value& v, BodyPart& part) {
  if (!v.IsList() || v.list.empty()) return;
  part.disposition = lowerText(v.list[0]);
  if (v.list.size() > 1 && namesFile(v.list[1])) part.has_filename = true;
}

// RFC 3501 §7.4.2 body: a multipart is a list that starts with its children.
BodyPart bodyPart(const Value& v) {
  BodyPart part;
  if (!v.IsList() || v.list.empty()) return part;
  const auto& l = v.list;
  if (l[0].IsList()) {
    part.type = "multipart";
    std::size_t i = 0;
    for (; i < l.size() && l[i].IsList(); ++i) part.parts.push_back(bodyPart(l[i]));
    if (i < l.size()) part.subtype = lowerText(l[i]);
    if (i + 2 < l.size()) disposition(l[i + 2], part);
    return part;
  }
  part.type = lowerText(l[0]);
  if (l.size() > 1) part.subtype = lowerText(l[1]);
  if (l.size() > 2 && namesFile(l[2])) part.has_filename = true;
  // Fixed fields end at index 6 (size); text adds lines, message/rfc822 envelope, body, lines.
  std::size_t md5 = 7;
  if (part.type == "text") md5 = 8;
  if (part.type == "message" && part.subtype == "rfc822") md5 = 10;
  if (md5 + 1 < l.size()) disposition(l[md5 + 1], part);
  return part;
}

FetchData fetchData(Cursor& c, std::uint32_t number) {
  FetchData f;
  f.number = number;
  if (!c.eat('(')) c.fail("expected '(' after FETCH");
  while (true) {
    c.skipSpaces();
    if (c.eat(')')) break;
    if (c.atLineEnd()) c.fail("unterminated FETCH");
    std::string name = toUpper(c.atom("[<"));
    if (name.empty()) c.fail("expected a FETCH item");
    std::optional<std::string> section;
    std::optional<std::uint32_t> origin;
    if (c.peek() == '[') section = c.section();
    if (c.eat('<')) {
      origin = parseNumber(c.atom(">"));
      if (!origin || !c.eat('>')) c.fail("malformed partial origin");
    }
    c.expectSpace();
    Value v = c.value(1);
    if (name == "UID" && !section) {
      f.uid = v.Number();
    } else if (name == "RFC822.SIZE" && !section) {
      f.size = v.Number();
    } else if (name == "BODYSTRUCTURE" && !section) {
      if (v.IsList()) f.structure = bodyPart(v);
    } else if (name == "ENVELOPE" && !section) {
      if (v.IsList()) f.envelope = envelope(v);
    } else if (name == "FLAGS" && !section) {
      std::vector<std::string> flags;
      for (const Value& item : v.list) {
        if (item.kind == Value::Kind::Atom) flags.push_back(CanonicalFlag(item.text));
      }
      f.flags = std::move(flags);
    } else if ((name == "BODY" || name == "BINARY") && section) {
      BodySection b;
      b.section = std::move(*section);
      b.origin = origin;
      if (v.kind != Value::Kind::Nil && !v.IsList()) b.data = std::move(v.text);
      f.sections.push_back(std::move(b));
    }
  }
  return f;
}

// resp-text (RFC 3501 §9): an optional [code] and the human-readable rest of the line.
void respText(Cursor& c, Response& r) {
  if (c.peek() == ' ') c.advance();
  std::string_view rest = c.rest();
  if (!rest.empty() && rest.front() == '[') {
    std::size_t close = rest.find(']');
    if (close != std::string_view::npos) {
      std::string_view inner = rest.substr(1, close - 1);
      ResponseCode code;
      std::size_t sp = inner.find(' ');
      code.name = toUpper(inner.substr(0, sp));
      if (sp != std::string_view::npos) {
        std::string word;
        for (char ch : inner.substr(sp + 1)) {
          if (ch == ' ' || ch == '(' || ch == ')') {
            if (!word.empty()) code.args.push_back(std::move(word));
            word.clear();
          } else {
            word.push_back(ch);
          }
        }
        if (!word.empty()) code.args.push_back(std::move(word));
      }
      r.code = std::move(code);
      rest.remove_prefix(close + 1);
      if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    }
  }
  r.text = std::string(rest);
  c.skipToLineEnd();
}

bool isStatusWord(std::string_view w) {
  return w == "OK" || w == "NO" || w == "BAD" || w == "PREAUTH" || w == "BYE";
}

void untagged(Cursor& c, Response& r) {
  c.expectSpace();
  if (isDigit(c.peek())) {
    auto n = parseNumber(c.atom());
    if (!n) c.fail("malformed message number");
    r.number = *n;
    c.expectSpace();
    r.name = toUpper(c.atom());
    if (r.name == "FETCH") {
      c.expectSpace();
      r.fetch = fetchData(c, r.number);
    }
    return;
  }
  std::string word = toUpper(c.atom("]"));
  if (word.empty()) c.fail("expected a response name");
  if (isStatusWord(word)) {
    r.status = word;
    respText(c, r);
    return;
  }
  r.name = word;
  if (word == "CAPABILITY") {
    while (true) {
      c.skipSpaces();
      std::string_view a = c.atom();
      if (a.empty()) break;
      r.capabilities.emplace_back(a);
    }
  } else if (word == "LIST" || word == "LSUB") {
    // RFC 3501 §7.2.2: attributes, delimiter (quoted or NIL), name (astring); RFC 5258
    // extended data may follow the name and is not needed.
    ListEntry e;
    c.expectSpace();
    Value attrs = c.value(1);
    if (!attrs.IsList()) c.fail("malformed LIST attributes");
    for (const Value& a : attrs.list) e.attributes.push_back(a.text);
    c.expectSpace();
    Value delim = c.value(1);
    if (delim.IsList()) c.fail("malformed LIST delimiter");
    e.delimiter = delim.text;
    c.expectSpace();
    Value mailbox = c.value(1);
    if (mailbox.IsList() || mailbox.kind == Value::Kind::Nil) c.fail("malformed LIST name");
    e.name = std::move(mailbox.text);
    r.list = std::move(e);
    c.skipToLineEnd();
  } else if (word == "STATUS") {
    // RFC 3501 §7.2.4: mailbox name, then (item number ...).
    StatusData st;
    c.expectSpace();
    Value mailbox = c.value(1);
    if (mailbox.IsList()) c.fail("malformed STATUS name");
    st.mailbox = std::move(mailbox.text);
    c.skipSpaces();
    Value items = c.value(1);
    if (!items.IsList()) c.fail("malformed STATUS items");
    for (std::size_t i = 0; i + 1 < items.list.size(); i += 2) {
      std::string item = toUpper(items.list[i].text);
      if (item == "MESSAGES") st.messages = items.list[i + 1].Number();
      if (item == "UNSEEN") st.unseen = items.list[i + 1].Number();
    }
    r.status_data = std::move(st);
  } else if (word == "SEARCH") {
    // RFC 3501 §7.2.5; a trailing "(MODSEQ n)" (RFC 7162) is not a number and ends the list.
    while (true) {
      c.skipSpaces();
      std::string_view a = c.atom();
      if (a.empty()) break;
      auto n = parseNumber(a);
      if (!n) c.fail("malformed SEARCH number");
      r.search.push_back(*n);
    }
  }
}

}  // namespace

std::optional<std::uint32_t> Value::Number() const {
  if (kind != Kind::Atom) return std::nullopt;
  return parseNumber(text);
}

std::string CanonicalFlag(std::string_view flag) {
  static constexpr std::array<std::string_view, 7> kSystem = {
      "\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft", "\\Recent", "\\*"};
  for (std::string_view s : kSystem) {
    if (EqualsNoCase(flag, s)) return std::string(s);
  }
  return std::string(flag);
}

std::optional<Response> ParseResponse(std::vector<std::string>& lines,
                                      std::vector<std::string>& literals, std::string* error) {
  if (lines.empty()) {
    if (error) *error = "empty response";
    return std::nullopt;
  }
  try {
    Cursor c(lines, literals);
    Response r;
    if (c.eat('+')) {
      r.type = Response::Type::Continuation;
      if (c.peek() == ' ') c.advance();
      r.text = std::string(c.rest());
    } else if (c.eat('*')) {
      r.type = Response::Type::Untagged;
      untagged(c, r);
    } else {
      r.type = Response::Type::Tagged;
      r.tag = std::string(c.atom("]"));
      if (r.tag.empty()) c.fail("expected a tag");
      c.expectSpace();
      r.status = toUpper(c.atom("]"));
      if (r.status != "OK" && r.status != "NO" && r.status != "BAD") {
        c.fail("unknown status in tagged response");
      }
      respText(c, r);
    }
    return r;
  } catch (const ParseError& e) {
    if (error) *error = e.text;
    return std::nullopt;
  }
}

void ResponseParser::reset() {
  lines_.assign(1, std::string());
  literals_.clear();
  literal_left_ = 0;
  in_literal_ = false;
  diverting_ = false;
  complete_ = false;
  parsed_.reset();
}

// Ends the current line: either the response is complete or a literal follows.
bool ResponseParser::endLine() {
  std::string& line = lines_.back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (auto n = literalSuffix(line)) {
    literals_.emplace_back();
    diverting_ = sink_ && *n > 0 && sink_->Accept(line);
    if (!diverting_) literals_.back().reserve(std::min<std::size_t>(*n, kMaxReserve));
    literal_left_ = *n;
    if (literal_left_ == 0) {
      lines_.emplace_back();
    } else {
      in_literal_ = true;
    }
    return true;
  }
  // A line that announces a literal of a size past 32 bits is not something we can follow.
  if (!line.empty() && line.back() == '}') {
    std::size_t open = line.rfind('{');
    if (open != std::string::npos && open + 2 < line.size()) {
      std::string_view digits(line.data() + open + 1, line.size() - open - 2);
      if (std::all_of(digits.begin(), digits.end(), [](char ch) { return isDigit(ch); })) {
        error_ = "literal too large";
        return false;
      }
    }
  }
  complete_ = true;
  return true;
}

ResponseParser::Outcome ResponseParser::Consume(const char* data, std::size_t size) {
  if (lines_.empty()) reset();
  if (!error_.empty()) return {State::Error, 0};
  if (complete_) return {State::Complete, 0};
  std::size_t i = 0;
  while (i < size) {
    if (in_literal_) {
      std::size_t n = std::min(literal_left_, size - i);
      if (diverting_ && sink_) {
        sink_->Write(std::string_view(data + i, n));
      } else {
        literals_.back().append(data + i, n);
      }
      i += n;
      literal_left_ -= n;
      if (literal_left_ == 0) {
        in_literal_ = false;
        diverting_ = false;
        lines_.emplace_back();
      }
      continue;
    }
    const void* nl = std::memchr(data + i, '\n', size - i);
    if (!nl) {
      lines_.back().append(data + i, size - i);
      i = size;
      break;
    }
    std::size_t n = static_cast<std::size_t>(static_cast<const char*>(nl) - (data + i));
    lines_.back().append(data + i, n);
    i += n + 1;
    if (!endLine()) return {State::Error, i};
    if (complete_) {
      std::string error;
      parsed_ = ParseResponse(lines_, literals_, &error);
      if (!parsed_) {
        error_ = error.empty() ? "malformed response" : error;
        return {State::Error, i};
      }
      return {State::Complete, i};
    }
  }
  return {State::NeedMore, i};
}

Response ResponseParser::Take() {
  Response r = std::move(*parsed_);
  reset();
  return r;
}

}  // namespace kvt::mail::imap
