#pragma once
// The console file handler: serves the web console's files, compiled into the program, as the
// root of the site. A path that names no file gets index.html, so that the console's own
// client-side routes survive a reload.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "http/message.h"

namespace kvt::http {

struct EmbeddedFile {
  std::string_view name;  // "index.html", "assets/app.js"
  std::string_view data;
  std::string_view etag;  // strong, quoted, fixed when the program was built
};

// The console's files, from the source file generated at build time.
std::span<const EmbeddedFile> EmbeddedConsoleFiles();

// A non-empty sequence of elements separated by single "/", none of them empty, "." or "..".
bool ValidStaticName(std::string_view name);

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};
enum class RangeError { None, Invalid, NoOverlap };
struct ParsedRange {
  std::vector<ByteRange> ranges;  // empty without a Range header
  RangeError error = RangeError::None;
};
// Reads a Range header ("bytes=0-99,200-,-50") against a content of size bytes.
ParsedRange ParseRange(std::string_view header, std::int64_t size);

// Content type by the name's extension, else by the first bytes.
std::string ContentTypeFor(std::string_view name, std::string_view data);

class ConsoleFiles {
 public:
  explicit ConsoleFiles(std::span<const EmbeddedFile> files);

  bool HasIndex() const { return find("index.html") != nullptr; }
  // The console file handler, for every method.
  void Serve(const Request& req, Response& res) const;

 private:
  const EmbeddedFile* find(std::string_view name) const;
  bool isDirectory(std::string_view name) const;
  void serveFile(const Request& req, const std::string& path, Response& res) const;
  void serveContent(const Request& req, const EmbeddedFile& file, Response& res) const;

  std::unordered_map<std::string_view, const EmbeddedFile*> files_;
  std::unordered_set<std::string> directories_;
};

}  // namespace kvt::http
