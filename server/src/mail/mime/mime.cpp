// MIME body extraction and the MIME walk. Works on views over the raw message: a part is located
// by its boundary lines and only the chosen text and HTML parts are ever copied or decoded, so
// an attachment costs one scan for the next boundary (and one for its size) and no memory.
#include "mail/mime/mime.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/ascii.h"
#include "mail/mime/encoded_words.h"
#include "mail/mime/mime_parts.h"
#include "mail/mime/mime_walk.h"

namespace kvt::mail {
namespace {

// Deeper nesting than any mail program writes means a crafted message: each level costs a stack
// frame and a rescan of its content, so a cap keeps both bounded. Deeper multiparts are skipped.
constexpr int kMaxDepth = 32;

bool isWSP(char c) { return c == ' ' || c == '\t'; }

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
  std::string_view contentDisposition;
  std::string_view contentID;
  std::string_view subject;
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
      if (e.contentType.data() == nullptr && EqualsNoCase(name, "content-type")) {
        current = &e.contentType;
      } else if (e.transferEncoding.data() == nullptr &&
                 EqualsNoCase(name, "content-transfer-encoding")) {
        current = &e.transferEncoding;
      } else if (e.contentDisposition.data() == nullptr &&
                 EqualsNoCase(name, "content-disposition")) {
        current = &e.contentDisposition;
      } else if (e.contentID.data() == nullptr && EqualsNoCase(name, "content-id")) {
        current = &e.contentID;
      } else if (e.subject.data() == nullptr && EqualsNoCase(name, "subject")) {
        current = &e.subject;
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
  for (char& c : out) c = AsciiLower(c);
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
void joinParams(const std::vector<RawParam>& raw, MediaParams& params) {
  struct Section {
    const std::string* value;
    bool extended;
  };
  std::map<std::string, std::map<unsigned, Section>, std::less<>> sectioned;
  std::map<std::string, const std::string*, std::less<>> extended;
  for (const RawParam& p : raw) {
    std::size_t star = p.name.find('*');
    if (star == std::string::npos || star == 0) {
      params.emplace(p.name, p.value);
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
      params.emplace(p.name, p.value);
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
    params[base] = std::move(bytes);
  }
  for (const auto& [base, value] : extended) {
    Extended e = splitExtended(*value);
    ConvertToUTF8(e.bytes, e.charset);
    params[base] = std::move(e.bytes);
  }
}

// Reads the "; name=value" list that follows a type (RFC 2045 §5.1). False at the first
// malformed parameter; those read before it are kept.
bool readParams(std::string_view value, std::size_t i, MediaParams& params) {
  std::vector<RawParam> raw;
  std::set<std::string, std::less<>> names;
  bool ok = true;
  for (;;) {
    skipCFWS(value, i);
    if (i >= value.size()) break;
    if (value[i] != ';') {
      ok = false;
      break;
    }
    ++i;
    skipCFWS(value, i);
    if (i >= value.size() || value[i] == ';') continue;  // a trailing or doubled ';'
    std::string_view name = readToken(value, i);
    skipCFWS(value, i);
    if (name.empty() || i >= value.size() || value[i] != '=') {
      ok = false;
      break;
    }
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
      if (!closed) {
        ok = false;
        break;
      }
    } else {
      std::size_t start = i;
      while (i < value.size() && value[i] != ';' && value[i] != '"' && value[i] != '(' &&
             static_cast<unsigned char>(value[i]) > 32 && value[i] != 127) {
        ++i;
      }
      if (i == start) {
        ok = false;
        break;
      }
      p.value = value.substr(start, i - start);
    }
    if (!names.insert(p.name).second) {  // RFC 2045 §5.1: once each
      ok = false;
      break;
    }
    raw.push_back(std::move(p));
  }
  joinParams(raw, params);
  return ok;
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

// A part's content without its transfer encoding, counted in pieces so that a large
// attachment is never decoded into memory as a whole.
std::uint64_t decodedSize(std::string_view content, std::string_view encoding) {
  TransferDecoder decoder(encoding);
  constexpr std::size_t kPiece = 64 * 1024;
  std::string piece;
  std::uint64_t size = 0;
  for (std::size_t pos = 0; pos < content.size(); pos += kPiece) {
    piece.clear();
    decoder.Feed(content.substr(pos, kPiece), piece);
    size += piece.size();
  }
  piece.clear();
  decoder.Finish(piece);
  return size + piece.size();
}

bool isEncapsulatedMessage(std::string_view type) {
  return type == "message/rfc822" || type == "message/global";
}

// What a part's header says about it. Inside multipart/digest a part without a type is a
// message (RFC 2046 §5.1.5); elsewhere it is plain text, and a type that cannot be read is
// opaque bytes.
PartHeader describePart(const Entity& e, bool inDigest) {
  PartHeader h;
  std::string typeValue = unfold(e.contentType);
  std::optional<MediaType> mt;
  if (!typeValue.empty()) mt = ParseMediaType(typeValue);
  if (mt) {
    h.content_type = mt->type;
  } else if (typeValue.empty()) {
    h.content_type = inDigest ? "message/rfc822" : "text/plain";
  } else {
    h.content_type = "application/octet-stream";
  }

  std::optional<ContentDisposition> disposition;
  std::string dispositionValue = unfold(e.contentDisposition);
  if (!dispositionValue.empty()) disposition = ParseContentDisposition(dispositionValue);
  std::string_view name = disposition ? disposition->Param("filename") : std::string_view();
  if (name.empty() && mt) name = mt->Param("name");
  // Outlook and Gmail put RFC 2047 encoded words inside the quoted name.
  h.filename = DecodeHeaderText(name);

  std::string encodingValue = unfold(e.transferEncoding);
  std::size_t i = 0;
  skipCFWS(encodingValue, i);
  h.transfer_encoding = lowerCopy(readToken(encodingValue, i));
  if (h.transfer_encoding.empty()) h.transfer_encoding = "7bit";

  std::string id = unfold(e.contentID);
  std::string_view idView = id;
  if (idView.starts_with('<')) idView.remove_prefix(1);
  if (idView.ends_with('>')) idView.remove_suffix(1);
  h.content_id = std::string(trim(idView));

  h.is_inline = disposition ? disposition->type == "inline" : !h.content_id.empty();
  return h;
}

// An attached message is named by its subject when the sender gave it no name.
std::string encapsulatedMessageName(std::string_view content, std::string_view encoding) {
  std::string subject;
  if (encoding == "7bit" || encoding == "8bit" || encoding == "binary") {
    if (std::optional<Entity> inner = readEntity(content)) {
      subject = DecodeHeaderText(unfold(inner->subject));
    }
  }
  return subject.empty() ? "message.eml" : subject + ".eml";
}

class Walker {
 public:
  // With no list to fill, the walk is the reader's: it ends once both bodies are found, and a
  // text part is a body whatever its disposition says.
  Walker(MessageBodies& bodies, std::vector<AttachmentInfo>* attachments)
      : bodies_(bodies), attachments_(attachments) {}

  enum class Walk { more, done, stop };

  // Walks the parts of a multipart body depth-first, numbering them below `number` as IMAP
  // numbers body sections (RFC 3501 §6.4.5). Returns true once both bodies are found (reader's
  // walk only). The walk stops at the first part that cannot be read; what was found stays.
  bool walkParts(std::string_view body, std::string_view boundary, bool digest, int depth,
                 std::string_view number) {
    std::string dashBoundary = "--" + std::string(boundary);
    Delimiter d = findDelimiter(body, dashBoundary, 0);  // what precedes is the preamble
    unsigned index = 0;
    while (d.lineStart != std::string_view::npos && !d.close) {
      std::size_t start = d.next;
      d = findDelimiter(body, dashBoundary, start);
      // A part that no boundary line ends (a cut-off message) cannot be read to its end.
      if (d.lineStart == std::string_view::npos) return false;
      // The line break before a boundary line belongs to the boundary.
      std::size_t end = d.lineStart;
      if (end > start) --end;
      if (end > start && body[end - 1] == '\r') --end;
      ++index;
      std::string child = number.empty() ? std::to_string(index)
                                         : std::string(number) + "." + std::to_string(index);
      std::optional<Entity> e = readEntity(body.substr(start, end - start));
      if (!e) return false;
      if (entity(*e, digest, depth, child) == Walk::done) return true;
    }
    return false;
  }

  // Handles one entity: a multipart is walked, a text part may be a body, and any other leaf
  // is an attachment.
  Walk entity(const Entity& e, bool inDigest, int depth, const std::string& number) {
    std::string value = unfold(e.contentType);
    std::optional<MediaType> mt;
    if (!value.empty()) mt = ParseMediaType(value);  // a part without a type is not a body
    if (mt && mt->type.starts_with("multipart/")) {
      // A failure inside a nested multipart ends only that walk.
      std::string_view boundary = mt->Param("boundary");
      if (!boundary.empty() && depth < kMaxDepth &&
          walkParts(e.body, boundary, mt->type == "multipart/digest", depth + 1, number)) {
        return Walk::done;
      }
      return Walk::more;
    }
    bool isBody = false;
    if (mt && (mt->type == "text/plain" || mt->type == "text/html") &&
        !(listing() && isNamedAttachment(e, *mt))) {
      std::string& body = mt->type == "text/plain" ? bodies_.text : bodies_.html;
      if (body.empty()) {
        body = decodeForReader(e.body, e.transferEncoding, mt->Param("charset"));
        isBody = true;  // an empty one is left for a later part, and is no attachment either
      }
    }
    if (!listing()) {
      return !bodies_.text.empty() && !bodies_.html.empty() ? Walk::done : Walk::more;
    }
    if (!isBody) attachments_->push_back(attachment(e, inDigest, number));
    return Walk::more;
  }

  static std::string decodeForReader(std::string_view content, std::string_view transferEncoding,
                                     std::string_view charset) {
    std::string bytes = DecodeTransferEncoding(content, unfold(transferEncoding));
    ConvertToUTF8(bytes, charset);
    return bytes;
  }

 private:
  bool listing() const { return attachments_ != nullptr; }

  // A text part that its sender attached as a named file is shown as a file, not as the text.
  static bool isNamedAttachment(const Entity& e, const MediaType& mt) {
    std::optional<ContentDisposition> d = ParseContentDisposition(unfold(e.contentDisposition));
    if (!d || d->type != "attachment") return false;
    return !d->Param("filename").empty() || !mt.Param("name").empty();
  }

  static AttachmentInfo attachment(const Entity& e, bool inDigest, const std::string& number) {
    PartHeader h = describePart(e, inDigest);
    AttachmentInfo info;
    info.Part = number;
    info.Filename = std::move(h.filename);
    if (info.Filename.empty() && isEncapsulatedMessage(h.content_type)) {
      info.Filename = encapsulatedMessageName(e.body, h.transfer_encoding);
    }
    info.ContentType = std::move(h.content_type);
    info.Size = decodedSize(e.body, h.transfer_encoding);
    info.ContentID = std::move(h.content_id);
    info.Inline = h.is_inline;
    return info;
  }

  MessageBodies& bodies_;
  std::vector<AttachmentInfo>* attachments_;
};

// Takes a whole message apart; attachments are listed when a list is given.
void walkMessage(std::string_view raw, MessageBodies& bodies,
                 std::vector<AttachmentInfo>* attachments) {
  if (raw.empty()) return;
  std::optional<Entity> e = readEntity(raw);
  if (!e) {
    bodies.text = std::string(raw);
    return;
  }
  std::string value = unfold(e->contentType);
  std::optional<MediaType> mt;
  if (!value.empty()) mt = ParseMediaType(value);
  if (!mt) {
    // RFC 2045 §5.2: a message without a (valid) type is plain US-ASCII text.
    bodies.text = Walker::decodeForReader(e->body, e->transferEncoding, {});
    return;
  }
  Walker walker(bodies, attachments);
  if (!mt->type.starts_with("multipart/")) {
    walker.entity(*e, false, 0, "1");  // RFC 3501 §6.4.5: a single-part message's body is "1"
    return;
  }
  std::string_view boundary = mt->Param("boundary");
  if (boundary.empty()) {
    bodies.text = std::string(e->body);
  } else {
    walker.walkParts(e->body, boundary, mt->type == "multipart/digest", 1, {});
  }
}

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
  if (!readParams(value, i, mt.params)) return std::nullopt;
  return mt;
}

std::optional<ContentDisposition> ParseContentDisposition(std::string_view value) {
  std::size_t i = 0;
  skipCFWS(value, i);
  std::string_view type = readToken(value, i);
  if (type.empty()) return std::nullopt;
  ContentDisposition d;
  d.type = lowerCopy(type);
  readParams(value, i, d.params);
  return d;
}

std::string DecodeTransferEncoding(std::string_view body, std::string_view encoding) {
  std::size_t i = 0;
  skipCFWS(encoding, i);
  std::string_view name = readToken(encoding, i);
  if (EqualsNoCase(name, "base64")) return DecodeBase64(body);
  if (EqualsNoCase(name, "quoted-printable")) return DecodeQuotedPrintable(body);
  return std::string(body);
}

std::string_view ContentDisposition::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

MessageBodies parseMIMEMessage(std::string_view raw) {
  MessageBodies out;
  walkMessage(raw, out, nullptr);
  return out;
}

MessageContent WalkMessage(std::string_view raw) {
  MessageContent out;
  MessageBodies bodies;
  walkMessage(raw, bodies, &out.attachments);
  out.text = std::move(bodies.text);
  out.html = std::move(bodies.html);
  return out;
}

PartHeader ParsePartHeader(std::string_view header_block) {
  if (std::optional<Entity> e = readEntity(header_block)) {
    PartHeader h = describePart(*e, false);
    // The attached message's subject is not in this header; a download still needs a name.
    if (h.filename.empty() && isEncapsulatedMessage(h.content_type)) h.filename = "message.eml";
    return h;
  }
  PartHeader h;
  h.content_type = "text/plain";
  h.transfer_encoding = "7bit";
  return h;
}

}  // namespace kvt::mail
