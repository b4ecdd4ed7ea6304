/*
 * Answers requests for a fixed set of files held in memory, following the HTTP rules for
 * conditional and range requests. Serve turns a path that names no known file or directory into
 * the root, serveFile chooses between a redirect, a 404 and a file, and serveContent builds the
 * answer. There the entity tag decides first whether a body is due, then ParseRange decides which
 * bytes go into it, so a range is looked at only after the preconditions hold. Files are found
 * through pointers into the span given to the constructor, so those entries must outlive the
 * ConsoleFiles object.
 */
#include "http/static_files.h"

#include <array>
#include <charconv>
#include <random>

#include "http/text.h"

namespace kvt::http {

namespace {

// Blanks and tabs around a header element.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign, the whole text; nullopt on anything else or overflow.
std::optional<std::int64_t> parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A sign with nothing after it is no number. A second sign, as in "+-5", fails below because
  // from_chars takes no sign for an unsigned type.
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  if (negative) {
    // The negative side reaches one further than the positive: 9223372036854775808 is accepted
    // after a minus and refused without one.
    if (v > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // Subtracting in unsigned arithmetic wraps instead of overflowing, so the smallest value needs
    // no special case.
    return static_cast<std::int64_t>(0 - v);
  }
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// One entity tag at the front of s (RFC 9110 §8.8.3): "xyz" or W/"xyz"; empty when malformed.
std::string_view scanETag(std::string_view s, std::string_view& rest) {
  s = trim(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  rest = {};
  // start is 2 only when s holds at least those two characters, so the subtraction can't wrap. Two
  // more are needed for the quotes, which also makes s[start] a valid index.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// Since both are equal, testing one for a leading quote is enough to rule out weak tags, which
// begin with W.
bool strongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

// The W/ prefix is ignored on either side, so W/"x" and "x" match here but not in strongMatch.
bool weakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// None means the header is absent and decides nothing; True lets the request go on and False stops
// it, or for If-Range drops the range.
enum class Cond { None, True, False };

// True as soon as one listed tag matches strongly or a * is met. A malformed element ends the
// scan, but tags before it have already been compared, and a list without a match gives False.
Cond checkIfMatch(const Request& req, std::string_view etag) {
  std::string_view im = req.Header("If-Match");
  if (im.empty()) return Cond::None;
  while (true) {
    im = trim(im);
    if (im.empty()) break;
    if (im.front() == ',') {
      im.remove_prefix(1);
      continue;
    }
    if (im.front() == '*') return Cond::True;
    std::string_view rest;
    auto tag = scanETag(im, rest);
    if (tag.empty()) break;
    if (strongMatch(tag, etag)) return Cond::True;
    im = rest;
  }
  return Cond::False;
}

// The sense is reversed from checkIfMatch: a match gives False, as the client already holds this
// content. A list that breaks off at a malformed tag without a match gives True, so the file is
// sent.
Cond checkIfNoneMatch(const Request& req, std::string_view etag) {
  std::string_view inm = req.Header("If-None-Match");
  if (inm.empty()) return Cond::None;
  while (true) {
    inm = trim(inm);
    if (inm.empty()) break;
    if (inm.front() == ',') {
      inm.remove_prefix(1);
      continue;
    }
    if (inm.front() == '*') return Cond::False;
    std::string_view rest;
    auto tag = scanETag(inm, rest);
    if (tag.empty()) break;
    if (weakMatch(tag, etag)) return Cond::False;
    inm = rest;
  }
  return Cond::True;
}

// If-Range with a date can never hold: the files carry no modification time.
Cond checkIfRange(const Request& req, std::string_view etag) {
  if (req.method != "GET" && req.method != "HEAD") return Cond::None;
  std::string_view ir = req.Header("If-Range");
  if (ir.empty()) return Cond::None;
  std::string_view rest;
  auto tag = scanETag(ir, rest);
  if (!tag.empty()) return strongMatch(tag, etag) ? Cond::True : Cond::False;
  return Cond::False;
}

void writeError(Response& res, int status, std::string_view text) {
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.status = status;
  res.body = std::string(text) + "\n";
}

// Names are compared without regard to case, and every header that matches goes, not just the
// first.
void removeHeader(Response& res, std::string_view name) {
  std::erase_if(res.headers, [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

// The query is carried over, so a redirect to "./" from a request with query a=1 points to
// "./?a=1".
void localRedirect(const Request& req, Response& res, std::string location) {
  if (!req.query.empty()) location += "?" + req.query;
  res.SetHeader("Location", location);
  res.status = 301;
}

// The end in the header is inclusive: start 0, length 100 and size 1000 give "bytes 0-99/1000".
// The length must be at least 1, which ParseRange ensures for the ranges it keeps.
std::string contentRange(const ByteRange& r, std::int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// Thirty random bytes give 60 hex digits, within the 70 characters MIME allows a boundary. Being
// random, it is very unlikely to occur in the file data it separates.
std::string randomBoundary() {
  static constexpr char hex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 30; ++i) {
    auto v = rd() & 0xff;
    b += hex[v >> 4];
    b += hex[v & 0xf];
  }
  return b;
}

// Only the last path element is searched, so a dot in a directory name is not taken for an
// extension. Case is ignored, and an empty result tells ContentTypeFor to look at the data
// instead.
std::string_view typeByExtension(std::string_view name) {
  auto slash = name.rfind('/');
  auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(base.substr(dot));
  for (char& c : ext) c = LowerASCII(c);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> types = {{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
  }};
  for (const auto& [e, t] : types) {
    if (e == ext) return t;
  }
  return {};
}

// A small content sniffer for files without a known extension.
std::string_view sniff(std::string_view data) {
  data = data.substr(0, 512);
  struct Magic {
    std::string_view prefix;
    std::string_view type;
  };
  // Prefixes that contain a zero byte are given with an explicit length. Built from the bare
  // literal they would end at that byte, and one starting with it would be empty and match all
  // data.
  static constexpr std::array<Magic, 10> magics = {{
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"%PDF-", "application/pdf"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {std::string_view("\0asm", 4), "application/wasm"},
      {std::string_view("\0\0\1\0", 4), "image/x-icon"},
      {"\x1F\x8B\x08", "application/x-gzip"},
  }};
  for (const auto& m : magics) {
    if (data.starts_with(m.prefix)) return m.type;
  }
  // RIFF is a container shared by several formats, so the form name at offset 8 has to agree as
  // well.
  if (data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WEBP")
    return "image/webp";
  std::string_view text = data;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f')) {
    text.remove_prefix(1);
  }
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<BODY", "<!--"}) {
    // The text must be longer than the tag, because the character after it is read next.
    if (text.size() > tag.size() && EqualsIgnoreCase(text.substr(0, tag.size()), tag)) {
      char next = text[tag.size()];
      // The tag name has to end here, so "<header>" is not mistaken for "<HEAD". A comment opener
      // needs no such end.
      if (tag == "<!--" || next == ' ' || next == '>') return "text/html; charset=utf-8";
    }
  }
  for (unsigned char c : data) {
    // One control byte that text doesn't use makes the data binary. Tab, line feed, form feed,
    // carriage return and escape are let through, and empty data ends up as plain text.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace

// Every element between slashes must be non-empty and neither "." nor "..", so "/a", "a/" and
// "a//b" are refused along with "a/../b".
bool ValidStaticName(std::string_view name) {
  if (name.empty()) return false;
  while (true) {
    auto slash = name.find('/');
    auto elem = name.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

// An empty header gives no ranges and no error, which the caller answers with the whole file. One
// malformed piece makes the whole header Invalid and discards ranges already gathered, while a
// piece that lies outside the file is only left out.
ParsedRange ParseRange(std::string_view header, std::int64_t size) {
  ParsedRange out;
  if (header.empty()) return out;
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix)) {
    out.error = RangeError::Invalid;
    return out;
  }
  header.remove_prefix(prefix.size());
  bool noOverlap = false;
  while (true) {
    auto comma = header.find(',');
    auto piece = trim(header.substr(0, comma));
    if (!piece.empty()) {
      auto dash = piece.find('-');
      if (dash == std::string_view::npos) {
        out = {{}, RangeError::Invalid};
        return out;
      }
      auto first = trim(piece.substr(0, dash));
      auto last = trim(piece.substr(dash + 1));
      ByteRange r;
      bool keep = true;
      if (first.empty()) {
        // "-n": the last n bytes.
        auto n = last.empty() || last.front() == '-' ? std::nullopt : parseInt(last);
        if (!n || *n < 0) {
          out = {{}, RangeError::Invalid};
          return out;
        }
        // A suffix longer than the file means all of it: "-500" on 100 bytes gives start 0 and
        // length 100.
        std::int64_t len = std::min(*n, size);
        // "-0" asks for no bytes: unsatisfiable (RFC 9110 §14.1.2), like a start past the end.
        if (len == 0) {
          noOverlap = true;
          keep = false;
        }
        r.start = size - len;
        r.length = len;
      } else {
        auto start = parseInt(first);
        if (!start || *start < 0) {
          out = {{}, RangeError::Invalid};
          return out;
        }
        if (*start >= size) {
          noOverlap = true;
          keep = false;
        } else {
          r.start = *start;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            auto end = parseInt(last);
            if (!end || r.start > *end) {
              out = {{}, RangeError::Invalid};
              return out;
            }
            // An end past the file is cut to its last byte: "90-200" on 100 bytes becomes 90 to
            // 99, length 10.
            std::int64_t e = std::min(*end, size - 1);
            r.length = e - r.start + 1;
          }
        }
      }
      if (keep) out.ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // It is an error only when nothing is left: on 100 bytes, "bytes=0-9,500-600" still yields its
  // first range.
  if (noOverlap && out.ranges.empty()) out.error = RangeError::NoOverlap;
  return out;
}

std::string ContentTypeFor(std::string_view name, std::string_view data) {
  auto t = typeByExtension(name);
  return std::string(t.empty() ? sniff(data) : t);
}

ConsoleFiles::ConsoleFiles(std::span<const EmbeddedFile> files) {
  for (const auto& f : files) {
    files_.emplace(f.name, &f);
    std::string_view dir = f.name;
    // Records every parent directory, longest first: "a/b/c.js" adds "a/b" and then "a".
    for (auto slash = dir.rfind('/'); slash != std::string_view::npos; slash = dir.rfind('/')) {
      dir = dir.substr(0, slash);
      directories_.emplace(dir);
    }
  }
}

const EmbeddedFile* ConsoleFiles::find(std::string_view name) const {
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : it->second;
}

bool ConsoleFiles::isDirectory(std::string_view name) const {
  return directories_.contains(std::string(name));
}

// Unknown paths get the index page instead of a 404, so an address that exists only inside the
// page still loads it. The fallback also turns an empty path into "/", which serveFile needs
// because it strips the first character unchecked.
void ConsoleFiles::Serve(const Request& req, Response& res) const {
  std::string path = req.path;
  std::string_view name = path.empty() ? std::string_view{} : std::string_view(path).substr(1);
  if (!ValidStaticName(name) || (find(name) == nullptr && !isDirectory(name))) path = "/";
  serveFile(req, path, res);
}

void ConsoleFiles::serveFile(const Request& req, const std::string& path, Response& res) const {
  // Sends the client to the directory itself, so "/index.html" and "/" don't both serve the page.
  if (path.ends_with("/index.html")) {
    localRedirect(req, res, "./");
    return;
  }
  std::string_view name = std::string_view(path).substr(1);
  if (name.empty()) {
    // The root: its index page.
    const EmbeddedFile* index = find("index.html");
    if (index == nullptr) {
      writeError(res, 404, "404 page not found");
      return;
    }
    serveContent(req, *index, res);
    return;
  }
  if (isDirectory(name)) {
    auto slash = name.rfind('/');
    // The target is relative to the parent, so only the last element is repeated: "/a/b" is sent
    // to "b/", which resolves to "/a/b/". That trailing slash fails ValidStaticName, so the
    // follow-up request gets the index page.
    localRedirect(
        req, res,
        std::string(slash == std::string_view::npos ? name : name.substr(slash + 1)) + "/");
    return;
  }
  const EmbeddedFile* file = find(name);
  if (file == nullptr) {
    writeError(res, 404, "404 page not found");
    return;
  }
  serveContent(req, *file, res);
}

void ConsoleFiles::serveContent(const Request& req, const EmbeddedFile& file, Response& res) const {
  // Set before any early return, so the 304, 412 and 416 answers carry the tag too.
  res.SetHeader("ETag", file.etag);
  // The page names the content-hashed assets of one build: it must be revalidated each time.
  if (file.name == "index.html") res.SetHeader("Cache-Control", "no-cache");

  // Preconditions (RFC 9110 §13.2.2); the date-based ones never apply without a modification time.
  if (checkIfMatch(req, file.etag) == Cond::False) {
    res.status = 412;
    return;
  }
  if (checkIfNoneMatch(req, file.etag) == Cond::False) {
    // For a read, a match means the client's copy is current; for other methods it means the
    // condition for acting has failed.
    if (req.method == "GET" || req.method == "HEAD") {
      // A 304 has no body, so headers describing one that were set earlier are taken off.
      removeHeader(res, "Content-Type");
      removeHeader(res, "Content-Length");
      removeHeader(res, "Content-Encoding");
      res.status = 304;
    } else {
      res.status = 412;
    }
    return;
  }
  std::string_view rangeHeader = req.Header("Range");
  // The client's partial copy belongs to other content, so the range is dropped and the whole file
  // sent; a piece of this one would not fit it.
  if (!rangeHeader.empty() && checkIfRange(req, file.etag) == Cond::False) rangeHeader = {};

  std::string ctype = ContentTypeFor(file.name, file.data);
  res.SetHeader("Content-Type", ctype);
  const auto size = static_cast<std::int64_t>(file.data.size());
  auto asked = ParseRange(rangeHeader, size);
  if (asked.error == RangeError::NoOverlap && size == 0) {
    // A client that adds a Range to every request gets an empty file whole.
    asked = {};
  } else if (asked.error == RangeError::NoOverlap) {
    // The star form names no range but tells the client the real size, so it can ask again within
    // it.
    res.SetHeader("Content-Range", "bytes */" + std::to_string(size));
    writeError(res, 416, "invalid range: failed to overlap");
    return;
  } else if (asked.error == RangeError::Invalid) {
    writeError(res, 416, "invalid range");
    return;
  }
  std::int64_t total = 0;
  for (const auto& r : asked.ranges) total += r.length;
  // On 100 bytes, "0-79,40-99" adds up to 140, so the list is cleared and the file goes out once
  // with status 200. A single range never exceeds the size.
  if (total > size) asked.ranges.clear();  // overlapping ranges that ask for more than the file

  std::string body;
  int status = 200;
  if (asked.ranges.size() == 1) {
    const auto& r = asked.ranges.front();
    status = 206;
    res.SetHeader("Content-Range", contentRange(r, size));
    body.assign(
        file.data.substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.length)));
  } else if (asked.ranges.size() > 1) {
    status = 206;
    std::string boundary = randomBoundary();
    // The outer type now describes the multipart wrapper; the file's own type, kept in ctype, is
    // repeated in each part.
    res.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    for (std::size_t i = 0; i < asked.ranges.size(); ++i) {
      const auto& r = asked.ranges[i];
      // The line break before a boundary belongs to the delimiter and not to the preceding part's
      // data, so the first part has none.
      body += i == 0 ? "--" : "\r\n--";
      body += boundary;
      body += "\r\nContent-Range: " + contentRange(r, size) + "\r\n";
      if (!ctype.empty()) body += "Content-Type: " + ctype + "\r\n";
      body += "\r\n";
      body.append(
          file.data.substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.length)));
    }
    body += "\r\n--" + boundary + "--\r\n";
  } else {
    body.assign(file.data);
  }
  res.SetHeader("Accept-Ranges", "bytes");
  // Counted before the body is withheld from HEAD, so HEAD reports the same length as GET.
  res.SetHeader("Content-Length", std::to_string(body.size()));
  res.status = status;
  if (req.method != "HEAD") res.body = std::move(body);
}

}  // namespace kvt::http
