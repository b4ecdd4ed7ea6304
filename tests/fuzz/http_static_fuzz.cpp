// The console file handler's request headers: Range against any size, and Range, If-Range,
// If-Match and If-None-Match together on real requests for a small set of files.
// Input: "method\npath\nRange\nIf-Range\nIf-Match\nIf-None-Match" (missing lines: no header).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http/static_files.h"

namespace {

using namespace kvt::http;

const EmbeddedFile kFiles[] = {
    {"index.html", "<!doctype html><title>KVT Server</title>", "\"idx-1\""},
    {"assets/app.js", "console.log('hello from the console');\n", "\"app-2\""},
    {"empty.txt", "", "\"empty-3\""},
};

std::vector<std::string_view> linesOf(std::string_view text, std::size_t most) {
  std::vector<std::string_view> lines;
  while (!text.empty() && lines.size() < most) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  return lines;
}

// A range asked for lies inside the content and is not empty.
void checkRanges(const ParsedRange& parsed, std::int64_t size) {
  if (parsed.error != RangeError::None) KVT_CHECK(parsed.ranges.empty());
  for (const auto& r : parsed.ranges) {
    KVT_CHECK(r.start >= 0 && r.length > 0 && r.start + r.length <= size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lines = linesOf(text, 6);
  auto line = [&](std::size_t i) { return i < lines.size() ? lines[i] : std::string_view{}; };

  // The Range header alone, against sizes around its numbers' edges.
  for (std::int64_t contentSize :
       {std::int64_t{0}, std::int64_t{1}, std::int64_t{100}, std::int64_t{1} << 40, INT64_MAX}) {
    checkRanges(ParseRange(line(2), contentSize), contentSize);
  }

  static const ConsoleFiles files(kFiles);
  Request req;
  req.method.assign(line(0).empty() ? "GET" : line(0));
  req.path.assign(line(1).empty() ? "/" : line(1));
  const char* names[] = {"Range", "If-Range", "If-Match", "If-None-Match"};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i + 2 < lines.size()) req.headers.emplace_back(names[i], std::string(lines[i + 2]));
  }
  Response res;
  files.Serve(req, res);
  const int s = res.status;
  KVT_CHECK(s == 200 || s == 206 || s == 301 || s == 304 || s == 404 || s == 412 || s == 416);
  if (s == 200 || s == 206) {
    KVT_CHECK(res.Header("Content-Length") ==
              std::to_string(req.method == "HEAD"
                                 ? std::stoull(std::string(res.Header("Content-Length")))
                                 : res.body.size()));
    const EmbeddedFile* served = nullptr;
    for (const auto& f : kFiles)
      if (res.Header("ETag") == f.etag) served = &f;
    KVT_CHECK(served != nullptr);
    if (s == 200 && req.method != "HEAD") KVT_CHECK(res.body == served->data);
    if (s == 206 && req.method != "HEAD" && !res.Header("Content-Range").empty()) {
      // "bytes first-last/size" names exactly the bytes of the body.
      const std::string cr(res.Header("Content-Range"));
      std::size_t first = 0, last = 0, total = 0;
      KVT_CHECK(std::sscanf(cr.c_str(), "bytes %zu-%zu/%zu", &first, &last, &total) == 3);
      KVT_CHECK(first <= last && last < total && total == served->data.size());
      KVT_CHECK(res.body == served->data.substr(first, last - first + 1));
    }
  }
  return 0;
}
