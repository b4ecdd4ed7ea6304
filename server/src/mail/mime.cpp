// MIME body extraction. Works on views over the raw message: a part is located by its boundary
// lines and only the chosen text and HTML parts are ever copied or decoded, so an attachment
// costs one scan for the next boundary and no memory.
#include "mail/mime.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mail/mime_parts.h"

namespace kvt::mail {
namespace {

// Deeper nesting than any mail program writes means a crafted message: each level costs a stack
// frame and a rescan of its content, so a cap keeps both bounded. Deeper multiparts are skipped.
constexpr int kMaxDepth = 32;

bool isWSP(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (isWSP(s.front()) || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (isWSP(s.back()) || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A folded header value with its line breaks removed (RFC 5322 §2.2.3), trimmed.
std::string unfold(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return std::string(trim(out));
}

// ---------------------------------------------------------------------------------------------
// Header block

struct Entity {
  // Raw values, possibly folded; a null view until the field is seen, so the first one counts.
  std::string_view contentType;
  std::string_view transferEncoding;
  std::string_view body;
};

bool isFieldNameChar(char c) { return c > 32 && c < 127 && c != ':'; }

// One line: its text without the line end, and where the next line starts.
struct Line {
  std::string_view text;
  std::size_t next;
};

Line lineAt(std::string_view s, std::size_t pos) {
  std::size_t nl = s.find('\n', pos);
  std::size_t end = nl == std::string_view::npos ? s.size() : nl;
  std::size_t next = nl == std::string_view::npos ? s.size() : nl + 1;
  std::string_view text = s.substr(pos, end - pos);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return {text, next};
}

// Splits an entity into its header fields of interest and its body. Empty when a line of the
// header is neither a field nor a continuation. A header that runs to the end without its
// empty line gives an empty body. Lines may end in CRLF or a bare LF.
std::optional<Entity> readEntity(std::string_view s) {
  Entity e;
  std::size_t pos = 0;
  // The field being read: its value runs from valueStart to the end of its last line.
  std::string_view* current = nullptr;
  std::size_t valueStart = 0;
  std::string_view discard;
  while (pos < s.size()) {
    Line line = lineAt(s, pos);
    if (line.text.empty()) {
      e.body = s.substr(line.next);
      return e;
    }
    std::size_t lineEnd = pos + line.text.size();
    if (isWSP(line.text.front())) {
      if (current == nullptr) return std::nullopt;
      *current = s.substr(valueStart, lineEnd - valueStart);
    } else {
      std::size_t colon = line.text.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string_view name = line.text.substr(0, colon);
      while (!name.empty() && isWSP(name.back())) name.remove_suffix(1);  // RFC 5322 §4.5.1
      if (name.empty()) return std::nullopt;
      for (char c : name) {
        if (!isFieldNameChar(c)) return std::nullopt;
      }
      current = &discard;
      if (e.contentType.data() == nullptr && equalsNoCase(name, "content-type")) {
        current = &e.contentType;
      } else if (e.transferEncoding.data() == nullptr &&
                 equalsNoCase(name, "content-transfer-encoding")) {
        current = &e.transferEncoding;
      }
      valueStart = pos + colon + 1;
      *current = s.substr(valueStart, lineEnd - valueStart);
    }
    pos = line.next;
  }
  e.body = s.substr(s.size());
  return e;
}

// ---------------------------------------------------------------------------------------------
// Media types

// Skips white space and (nested) comments; RFC 822 structured fields allow both between tokens.
void skipCFWS(std::string_view s, std::size_t& i) {
  while (i < s.size()) {
    if (isWSP(s[i])) {
      ++i;
    } else if (s[i] == '(') {
      int depth = 0;
      while (i < s.size()) {
        if (s[i] == '\\') {
          i += 2;
          continue;
        }
        if (s[i] == '(') ++depth;
        if (s[i] == ')' && --depth == 0) {
          ++i;
          break;
        }
        ++i;
      }
      if (i > s.size()) i = s.size();
    } else {
      return;
    }
  }
}

bool isTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

bool isTokenChar(char c) {
  return static_cast<unsigned char>(c) > 32 && static_cast<unsigned char>(c) < 127 &&
         !isTSpecial(c);
}

std::string_view readToken(std::string_view s, std::size_t& i) {
  std::size_t start = i;
  while (i < s.size() && isTokenChar(s[i])) ++i;
  return s.substr(start, i - start);
}

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// An RFC 2231 extended value "charset'language'text": the text percent-decoded, and the charset.
struct Extended {
  std::string bytes;
  std::string charset;
};

Extended splitExtended(std::string_view value) {
  std::size_t first = value.find('\'');
  std::size_t second = first == std::string_view::npos ? first : value.find('\'', first + 1);
  if (second == std::string_view::npos) return {percentDecode(value), {}};
  return {percentDecode(value.substr(second + 1)), std::string(value.substr(0, first))};
}

struct RawParam {
  std::string name;  // lower case, as written ("title*1*")
  std::string value;
};

// Joins RFC 2231 sections ("name*0", "name*1*"...) and extended values ("name*") into plain
// parameters. An extended or sectioned form wins over a plain one of the same name.
void joinParams(const std::vector<RawParam>& raw, MediaType& mt) {
  struct Section {
    const std::string* value;
    bool extended;
  };
  std::map<std::string, std::map<unsigned, Section>, std::less<>> sectioned;
  std::map<std::string, const std::string*, std::less<>> extended;
  for (const RawParam& p : raw) {
    std::size_t star = p.name.find('*');
    if (star == std::string::npos || star == 0) {
      mt.params.emplace(p.name, p.value);
      continue;
    }
    std::string base = p.name.substr(0, star);
    std::string_view rest = std::string_view(p.name).substr(star + 1);
    if (rest.empty()) {
      extended[base] = &p.value;
      continue;
    }
    bool isExtended = rest.back() == '*';
    if (isExtended) rest.remove_suffix(1);
    bool digits = !rest.empty() && rest.size() <= 4 && (rest.size() == 1 || rest[0] != '0');
    unsigned index = 0;
    for (char c : rest) {
      if (c < '0' || c > '9') digits = false;
      index = index * 10 + static_cast<unsigned>(c - '0');
    }
    if (!digits) {
      mt.params.emplace(p.name, p.value);
      continue;
    }
    sectioned[base][index] = Section{&p.value, isExtended};
  }
  for (const auto& [base, sections] : sectioned) {
    if (extended.count(base) != 0) continue;
    std::string bytes;
    std::string charset;
    for (unsigned i = 0;; ++i) {
      auto it = sections.find(i);
      if (it == sections.end()) break;
      if (!it->second.extended) {
        bytes += *it->second.value;
      } else if (i == 0) {
        Extended e = splitExtended(*it->second.value);
        bytes += e.bytes;
        charset = std::move(e.charset);
      } else {
        bytes += percentDecode(*it->second.value);
      }
    }
    if (sections.count(0) == 0) continue;
    ConvertToUTF8(bytes, charset);
    mt.params[base] = std::move(bytes);
  }
  for (const auto& [base, value] : extended) {
    Extended e = splitExtended(*value);
    ConvertToUTF8(e.bytes, e.charset);
    mt.params[base] = std::move(e.bytes);
  }
}

// ---------------------------------------------------------------------------------------------
// Multipart bodies

// A boundary line: "--" boundary, optionally "--" (the close), white space, then the line end
// or the end of the body (RFC 2046 §5.1.1).
struct Delimiter {
  std::size_t lineStart;  // npos when there is none
  std::size_t next;       // first byte after the line
  bool close;
};

Delimiter findDelimiter(std::string_view body, std::string_view dashBoundary, std::size_t from) {
  for (std::size_t pos = body.find(dashBoundary, from); pos != std::string_view::npos;
       pos = body.find(dashBoundary, pos + 1)) {
    if (pos != 0 && body[pos - 1] != '\n') continue;
    std::size_t i = pos + dashBoundary.size();
    bool close = false;
    if (body.substr(i, 2) == "--") {
      close = true;
      i += 2;
    }
    while (i < body.size() && isWSP(body[i])) ++i;
    if (i == body.size()) return {pos, i, close};
    if (body[i] == '\n') return {pos, i + 1, close};
    if (body[i] == '\r' && (i + 1 == body.size() || body[i + 1] == '\n')) {
      return {pos, std::min(i + 2, body.size()), close};
    }
  }
  return {std::string_view::npos, body.size(), false};
}

class Extractor {
 public:
  explicit Extractor(MessageBodies& out) : out_(out) {}

  // Walks the parts of a multipart body depth-first. Returns true once both bodies are found.
  // The walk stops at the first part that cannot be read; what was found before it stays.
  bool extractParts(std::string_view body, std::string_view boundary, int depth) {
    std::string dashBoundary = "--" + std::string(boundary);
    Delimiter d = findDelimiter(body, dashBoundary, 0);  // what precedes is the preamble
    while (d.lineStart != std::string_view::npos && !d.close) {
      std::size_t start = d.next;
      d = findDelimiter(body, dashBoundary, start);
      // A part that no boundary line ends (a cut-off message) cannot be read to its end.
      if (d.lineStart == std::string_view::npos) return false;
      // The line break before a boundary line belongs to the boundary.
      std::size_t end = d.lineStart;
      if (end > start) --end;
      if (end > start && body[end - 1] == '\r') --end;
      Walk w = part(body.substr(start, end - start), depth);
      if (w == Walk::done) return true;
      if (w == Walk::stop) return false;
    }
    return false;
  }

  enum class Walk { more, done, stop };

  // Handles one part: done once both bodies are found, stop when its header cannot be read.
  Walk part(std::string_view raw, int depth) {
    std::optional<Entity> e = readEntity(raw);
    if (!e) return Walk::stop;
    std::string value = unfold(e->contentType);
    if (value.empty()) return Walk::more;  // a part without a type is not taken as text
    std::optional<MediaType> mt = ParseMediaType(value);
    if (!mt) return Walk::more;
    if (mt->type.starts_with("multipart/")) {
      // A failure inside a nested multipart ends only that walk.
      std::string_view boundary = mt->Param("boundary");
      if (!boundary.empty() && depth < kMaxDepth && extractParts(e->body, boundary, depth + 1))
        return Walk::done;
    } else if (mt->type == "text/plain" && out_.text.empty()) {
      out_.text = decodeForReader(e->body, e->transferEncoding, mt->Param("charset"));
    } else if (mt->type == "text/html" && out_.html.empty()) {
      out_.html = decodeForReader(e->body, e->transferEncoding, mt->Param("charset"));
    }
    return !out_.text.empty() && !out_.html.empty() ? Walk::done : Walk::more;
  }

  static std::string decodeForReader(std::string_view content, std::string_view transferEncoding,
                                     std::string_view charset) {
    std::string bytes = DecodeTransferEncoding(content, unfold(transferEncoding));
    ConvertToUTF8(bytes, charset);
    return bytes;
  }

 private:
  MessageBodies& out_;
};

constexpr std::array<std::int8_t, 256> makeBase64Table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}

constexpr std::array<std::int8_t, 256> kBase64 = makeBase64Table();

}  // namespace

std::string_view MediaType::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

std::optional<MediaType> ParseMediaType(std::string_view value) {
  std::size_t i = 0;
  skipCFWS(value, i);
  std::string_view type = readToken(value, i);
  skipCFWS(value, i);
  if (type.empty() || i >= value.size() || value[i] != '/') return std::nullopt;
  ++i;
  skipCFWS(value, i);
  std::string_view subtype = readToken(value, i);
  if (subtype.empty()) return std::nullopt;

  MediaType mt;
  mt.type = lowerCopy(type) + "/" + lowerCopy(subtype);
  std::vector<RawParam> raw;
  std::set<std::string, std::less<>> names;
  for (;;) {
    skipCFWS(value, i);
    if (i >= value.size()) break;
    if (value[i] != ';') return std::nullopt;
    ++i;
    skipCFWS(value, i);
    if (i >= value.size() || value[i] == ';') continue;  // a trailing or doubled ';'
    std::string_view name = readToken(value, i);
    skipCFWS(value, i);
    if (name.empty() || i >= value.size() || value[i] != '=') return std::nullopt;
    ++i;
    skipCFWS(value, i);
    RawParam p{lowerCopy(name), {}};
    if (i < value.size() && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < value.size()) {
        char c = value[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < value.size()) c = value[i++];
        p.value.push_back(c);
      }
      if (!closed) return std::nullopt;
    } else {
      std::size_t start = i;
      while (i < value.size() && value[i] != ';' && value[i] != '"' && value[i] != '(' &&
             static_cast<unsigned char>(value[i]) > 32 && value[i] != 127) {
        ++i;
      }
      if (i == start) return std::nullopt;
      p.value = value.substr(start, i - start);
    }
    if (!names.insert(p.name).second) return std::nullopt;  // RFC 2045 §5.1: once each
    raw.push_back(std::move(p));
  }
  joinParams(raw, mt);
  return mt;
}

std::string DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    std::int8_t v = kBase64[static_cast<unsigned char>(c)];
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string DecodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    std::string_view lineEnd = text.substr(end, nl == std::string_view::npos ? 0 : 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      if (!lineEnd.empty()) lineEnd = text.substr(end - 1, 2);
    }
    // Transport may pad a line with white space; it is not part of the text.
    while (!line.empty() && isWSP(line.back())) line.remove_suffix(1);
    bool soft = !line.empty() && line.back() == '=';
    if (soft) line.remove_suffix(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
      int hi = 0;
      int lo = 0;
      if (line[i] == '=' && i + 2 < line.size() && (hi = hexValue(line[i + 1])) >= 0 &&
          (lo = hexValue(line[i + 2])) >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
      } else {
        out.push_back(line[i]);
      }
    }
    if (!soft) out.append(lineEnd);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return out;
}

std::string DecodeTransferEncoding(std::string_view body, std::string_view encoding) {
  std::size_t i = 0;
  skipCFWS(encoding, i);
  std::string_view name = readToken(encoding, i);
  if (equalsNoCase(name, "base64")) return DecodeBase64(body);
  if (equalsNoCase(name, "quoted-printable")) return DecodeQuotedPrintable(body);
  return std::string(body);
}

MessageBodies parseMIMEMessage(std::string_view raw) {
  MessageBodies out;
  if (raw.empty()) return out;
  std::optional<Entity> e = readEntity(raw);
  if (!e) {
    out.text = std::string(raw);
    return out;
  }
  std::string value = unfold(e->contentType);
  std::optional<MediaType> mt;
  if (!value.empty()) mt = ParseMediaType(value);
  if (!mt) {
    // RFC 2045 §5.2: a message without a (valid) type is plain US-ASCII text.
    out.text = Extractor::decodeForReader(e->body, e->transferEncoding, {});
    return out;
  }
  if (mt->type.starts_with("multipart/")) {
    std::string_view boundary = mt->Param("boundary");
    if (boundary.empty()) {
      out.text = std::string(e->body);
    } else {
      Extractor(out).extractParts(e->body, boundary, 1);
    }
  } else if (mt->type == "text/plain") {
    out.text = Extractor::decodeForReader(e->body, e->transferEncoding, mt->Param("charset"));
  } else if (mt->type == "text/html") {
    out.html = Extractor::decodeForReader(e->body, e->transferEncoding, mt->Param("charset"));
  }
  return out;
}

}  // namespace kvt::mail
