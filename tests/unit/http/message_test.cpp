#include "http/message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/target.h"

namespace kvt::http {
namespace {

TEST(RequestQuery, DecodesTheFirstValueOnce) {
  struct Case {
    std::string query;
    std::string name;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"q=hello", "q", "hello"},
      {"q=a+b", "q", "a b"},
      {"q=a%2Bb", "q", "a+b"},
      {"q=%2541", "q", "%41"},  // decoded once only
      {"q=caf%C3%A9", "q", "caf\xC3\xA9"},
      {"a=1&q=first&q=second", "q", "first"},
      {"q=", "q", ""},
      {"q", "q", ""},
      {"page_size=10", "page", std::nullopt},
      {"", "q", std::nullopt},
      {"q=%zz&q=ok", "q", "ok"},  // a malformed pair is skipped
      {"q;x=1&q=2", "q;x", std::nullopt},
      {"q=a;b&q=2", "q", "2"},
      {"my+key=v", "my key", "v"},
      {"&&q=x&&", "q", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Request req;
    req.query = c.query;
    EXPECT_EQ(req.Query(c.name), c.want);
  }
}

TEST(RequestHeader, ComparesNamesWithoutCase) {
  Request req;
  req.headers = {{"x-api-token", "one"}, {"X-API-Token", "two"}, {"Empty", ""}};
  EXPECT_EQ(req.Header("X-Api-Token"), "one");
  EXPECT_EQ(req.Header("missing"), "");
  EXPECT_TRUE(req.HasHeader("empty"));
  EXPECT_FALSE(req.HasHeader("missing"));
}

TEST(ResponseHeaders, SetReplacesAddAppends) {
  Response res;
  res.AddHeader("Vary", "Origin");
  res.AddHeader("vary", "Accept");
  res.SetHeader("Content-Type", "text/plain");
  res.SetHeader("content-type", "application/json");
  EXPECT_EQ(res.headers, (Fields{{"Vary", "Origin"}, {"vary", "Accept"}, {"content-type", "application/json"}}));
  EXPECT_EQ(res.Header("CONTENT-TYPE"), "application/json");
}

TEST(SplitTarget, SeparatesAndDecodesThePath) {
  struct Case {
    std::string target;
    bool ok;
    std::string raw_path, path, query;
  };
  const std::vector<Case> cases = {
      {"/api/status", true, "/api/status", "/api/status", ""},
      {"/a%20b/c?x=1&y=%20", true, "/a%20b/c", "/a b/c", "x=1&y=%20"},
      {"/%2e%2e/secret", true, "/%2e%2e/secret", "/../secret", ""},
      {"/x?", true, "/x", "/x", ""},
      {"/q?a=%zz", true, "/q", "/q", "a=%zz"},  // the query is decoded per parameter later
      {"http://example.test/p/q?z=9", true, "/p/q", "/p/q", "z=9"},
      {"*", true, "*", "*", ""},
      {"/bad%zzescape", false, "", "", ""},
      {"/bad%2", false, "", "", ""},
      {"no-slash", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    TargetParts parts;
    ASSERT_EQ(SplitTarget(c.target, parts), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parts.raw_path, c.raw_path);
    EXPECT_EQ(parts.path, c.path);
    EXPECT_EQ(parts.query, c.query);
  }
}

}  // namespace
}  // namespace kvt::http
