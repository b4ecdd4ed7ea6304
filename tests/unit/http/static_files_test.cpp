#include "http/static_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvt::http {
namespace {

TEST(ValidStaticName, AcceptsOnlyPlainRelativeNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"index.html", true},  {"assets/app.js", true}, {"assets", true},    {"a/b/c", true},
      {"..data", true},      {"", false},             {"/", false},        {"assets/", false},
      {"/index.html", false}, {"a//b", false},        {".", false},        {"..", false},
      {"a/./b", false},      {"a/../b", false},       {"../etc/passwd", false}, {"a/..", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(ValidStaticName(name), valid) << name;
}

TEST(ParseRange, ReadsByteRangesAgainstTheSize) {
  struct Case {
    std::string header;
    std::vector<ByteRange> ranges;
    RangeError error;
  };
  const std::vector<Case> cases = {
      {"", {}, RangeError::None},
      {"bytes=0-9", {{0, 10}}, RangeError::None},
      {"bytes=5-", {{5, 95}}, RangeError::None},
      {"bytes=-10", {{90, 10}}, RangeError::None},
      {"bytes=-500", {{0, 100}}, RangeError::None},
      {"bytes=90-200", {{90, 10}}, RangeError::None},
      {"bytes=0-0, 10-19 ,", {{0, 1}, {10, 10}}, RangeError::None},
      {"bytes=100-", {}, RangeError::NoOverlap},
      {"bytes=100-200,300-", {}, RangeError::NoOverlap},
      {"bytes=100-200,0-1", {{0, 2}}, RangeError::None},
      {"bytes=-0", {}, RangeError::NoOverlap},
      {"bytes=-0,0-1", {{0, 2}}, RangeError::None},
      {"bytes=10-5", {}, RangeError::Invalid},
      {"bytes=abc", {}, RangeError::Invalid},
      {"bytes=-", {}, RangeError::Invalid},
      {"bytes=--5", {}, RangeError::Invalid},
      {"bytes=x-5", {}, RangeError::Invalid},
      {"items=0-5", {}, RangeError::Invalid},
      {"bytes=99999999999999999999-", {}, RangeError::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = ParseRange(c.header, 100);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.ranges, c.ranges);
  }
}

TEST(ContentTypeFor, UsesTheExtensionThenTheBytes) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"index.html", "", "text/html; charset=utf-8"},
      {"assets/index-3f2a.css", "", "text/css; charset=utf-8"},
      {"assets/index-3f2a.js", "", "text/javascript; charset=utf-8"},
      {"logo.PNG", "", "image/png"},
      {"logo.svg", "", "image/svg+xml"},
      {"favicon.ico", "", "image/x-icon"},
      {"manifest.json", "", "application/json"},
      {"fonts/inter.woff2", "", "font/woff2"},
      {"LICENSE", "MIT License\n", "text/plain; charset=utf-8"},
      {"page", "  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"image", "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"blob", std::string("\x01\x02\x03", 3), "application/octet-stream"},
      {"dir.d/file", "plain", "text/plain; charset=utf-8"},
  };
  for (const auto& [name, data, want] : cases) EXPECT_EQ(ContentTypeFor(name, data), want) << name;
}

// A small console: its page, an asset directory and the icon.
const EmbeddedFile kFiles[] = {
    {"index.html", "<!doctype html><title>KVT Server</title>", "\"idx\""},
    {"favicon.ico", std::string_view("\0\0\1\0icon", 8), "\"ico\""},
    {"assets/app.js", "console.log('0123456789');", "\"app\""},
};

struct Exchange {
  std::string name;
  std::string method;
  std::string path;
  std::string query;
  Fields headers;
  int status;
  std::string body;  // "<index>" for the page
  Fields want;       // headers that must hold these values ("" = must be absent)
};

void expectExchanges(const ConsoleFiles& files, const std::vector<Exchange>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = c.method;
    req.path = c.path;
    req.query = c.query;
    req.headers = c.headers;
    Response res;
    files.Serve(req, res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    for (const auto& [k, v] : c.want) {
      if (v.empty()) {
        EXPECT_FALSE(res.Header(k).size()) << k;
      } else {
        EXPECT_EQ(res.Header(k), v) << k;
      }
    }
  }
}

TEST(ConsoleFiles, ServesFilesFallbacksAndRedirects) {
  const std::string index(kFiles[0].data);
  const ConsoleFiles files(kFiles);
  const std::vector<Exchange> cases = {
      {"root", "GET", "/", "", {}, 200, index,
       {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-cache"}, {"ETag", "\"idx\""},
        {"Accept-Ranges", "bytes"}, {"Last-Modified", ""}}},
      {"asset", "GET", "/assets/app.js", "", {}, 200, "console.log('0123456789');",
       {{"Content-Type", "text/javascript; charset=utf-8"}, {"Cache-Control", ""}, {"ETag", "\"app\""}}},
      {"icon", "GET", "/favicon.ico", "", {}, 200, std::string(kFiles[1].data), {{"Content-Type", "image/x-icon"}}},
      {"client route", "GET", "/mail-accounts", "", {}, 200, index, {}},
      {"client route with query", "GET", "/compose", "to=a", {}, 200, index, {}},
      {"missing asset", "GET", "/no/such/file.js", "", {}, 200, index, {{"Content-Type", "text/html; charset=utf-8"}}},
      {"trailing slash", "GET", "/assets/", "", {}, 200, index, {}},
      {"dot dot", "GET", "/assets/../favicon.ico", "", {}, 200, index, {}},
      {"double slash", "GET", "//favicon.ico", "", {}, 200, index, {}},
      {"empty path", "GET", "", "", {}, 200, index, {}},
      {"any method", "POST", "/favicon.ico", "", {}, 200, std::string(kFiles[1].data), {}},
      {"directory", "GET", "/assets", "", {}, 301, "", {{"Location", "assets/"}}},
      {"directory with query", "GET", "/assets", "v=1", {}, 301, "", {{"Location", "assets/?v=1"}}},
      {"index by name", "GET", "/index.html", "", {}, 301, "", {{"Location", "./"}}},
      {"head", "HEAD", "/assets/app.js", "", {}, 200, "", {{"Content-Length", "26"}}},
  };
  expectExchanges(files, cases);
}

TEST(ConsoleFiles, AnswersConditionalAndRangeRequests) {
  const ConsoleFiles files(kFiles);
  const std::string js(kFiles[2].data);  // 26 bytes
  const std::vector<Exchange> cases = {
      {"etag matches", "GET", "/assets/app.js", "", {{"If-None-Match", "\"app\""}}, 304, "",
       {{"ETag", "\"app\""}, {"Content-Type", ""}}},
      {"weak etag in a list", "HEAD", "/assets/app.js", "", {{"If-None-Match", "\"x\", W/\"app\""}}, 304, "", {}},
      {"star", "GET", "/", "", {{"If-None-Match", "*"}}, 304, "", {{"Cache-Control", "no-cache"}}},
      {"etag differs", "GET", "/assets/app.js", "", {{"If-None-Match", "\"old\""}}, 200, js, {}},
      {"etag matches, not GET", "POST", "/assets/app.js", "", {{"If-None-Match", "\"app\""}}, 412, "", {}},
      {"if-match fails", "GET", "/assets/app.js", "", {{"If-Match", "\"old\""}}, 412, "", {}},
      {"if-match holds", "GET", "/assets/app.js", "", {{"If-Match", "\"app\""}}, 200, js, {}},
      {"modified-since ignored", "GET", "/assets/app.js", "",
       {{"If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"}}, 200, js, {}},
      {"one range", "GET", "/assets/app.js", "", {{"Range", "bytes=0-6"}}, 206, "console",
       {{"Content-Range", "bytes 0-6/26"}, {"Content-Type", "text/javascript; charset=utf-8"},
        {"Content-Length", "7"}}},
      {"suffix range", "GET", "/assets/app.js", "", {{"Range", "bytes=-3"}}, 206, "');",
       {{"Content-Range", "bytes 23-25/26"}}},
      {"range past the end", "GET", "/assets/app.js", "", {{"Range", "bytes=26-"}}, 416,
       "invalid range: failed to overlap\n", {{"Content-Range", "bytes */26"}}},
      {"bad range", "GET", "/assets/app.js", "", {{"Range", "bytes=9-2"}}, 416, "invalid range\n", {}},
      {"ranges larger than the file", "GET", "/assets/app.js", "", {{"Range", "bytes=0-20,5-25"}}, 200, js, {}},
      {"if-range matches", "GET", "/assets/app.js", "", {{"Range", "bytes=0-6"}, {"If-Range", "\"app\""}}, 206,
       "console", {}},
      {"if-range differs", "GET", "/assets/app.js", "", {{"Range", "bytes=0-6"}, {"If-Range", "\"old\""}}, 200, js,
       {}},
      {"if-range date", "GET", "/assets/app.js", "",
       {{"Range", "bytes=0-6"}, {"If-Range", "Mon, 02 Jan 2006 15:04:05 GMT"}}, 200, js, {}},
  };
  expectExchanges(files, cases);
}

TEST(ConsoleFiles, SendsSeveralRangesAsMultipart) {
  const ConsoleFiles files(kFiles);
  Request req;
  req.method = "GET";
  req.path = "/assets/app.js";
  req.headers = {{"Range", "bytes=0-6, 20-"}};
  Response res;
  files.Serve(req, res);
  ASSERT_EQ(res.status, 206);
  std::string type(res.Header("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  const std::string b = type.substr(prefix.size());
  EXPECT_EQ(res.body, "--" + b +
                          "\r\nContent-Range: bytes 0-6/26\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n"
                          "console\r\n--" + b +
                          "\r\nContent-Range: bytes 20-25/26\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n"
                          "789');\r\n--" + b + "--\r\n");
  EXPECT_EQ(res.Header("Content-Length"), std::to_string(res.body.size()));
}

}  // namespace
}  // namespace kvt::http
