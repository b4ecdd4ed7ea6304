#include "http/router.h"

#include <gtest/gtest.h>

#include "support/run_task.h"

#include <string>
#include <vector>

namespace kvt::http {
namespace {

// A router shaped like the program's: two groups, parameters, several methods on one path.
Router makeRouter() {
  Router r;
  auto named = [](std::string name) {
    return [name](const Request&) -> Task<Response> {
      Response res;
      res.body = name;
      co_return res;
    };
  };
  r.Handle("GET", "/server/mail-accounts", named("list"));
  r.Handle("POST", "/server/mail-accounts", named("create"));
  r.Handle("GET", "/server/mail-accounts/{id}", named("get"));
  r.Handle("PUT", "/server/mail-accounts/{id}", named("update"));
  r.Handle("DELETE", "/server/mail-accounts/{id}", named("delete"));
  r.Handle("GET", "/server/mail-accounts/{id}/emails/{emailId}", named("email"));
  r.Handle("GET", "/server/settings", named("settings"));
  r.Handle("PUT", "/server/settings", named("update-settings"));
  r.Handle("GET", "/api/status", named("status"));
  r.Handle("POST", "/api/mails/send", named("send"), OnDisconnect::Cancel);
  r.Fallback(named("files"));
  return r;
}

struct Case {
  std::string method;
  std::string path;
  int status;                 // 0: a handler was chosen
  std::string handler;        // the chosen handler's name
  std::vector<std::string> allow;
  std::vector<std::pair<std::string, std::string>> params;
};

TEST(Router, MatchesRoutesAndAnswersTheRest) {
  const std::vector<Case> cases = {
      {"GET", "/server/mail-accounts", 0, "list", {}, {}},
      {"POST", "/server/mail-accounts", 0, "create", {}, {}},
      {"GET", "/server/mail-accounts/7", 0, "get", {}, {{"id", "7"}}},
      {"DELETE", "/server/mail-accounts/abc", 0, "delete", {}, {{"id", "abc"}}},
      {"GET", "/server/mail-accounts/3/emails/42", 0, "email", {}, {{"id", "3"}, {"emailId", "42"}}},
      {"GET", "/api/status", 0, "status", {}, {}},
      {"POST", "/api/mails/send", 0, "send", {}, {}},
      // Paths outside the groups go to the files, for every known method.
      {"GET", "/", 0, "files", {}, {}},
      {"DELETE", "/mail-accounts", 0, "files", {}, {}},
      {"OPTIONS", "/assets/app.js", 0, "files", {}, {}},
      {"GET", "/serverless", 0, "files", {}, {}},
      {"GET", "/apis/status", 0, "files", {}, {}},
      // No route in a group: 404, including the bare group paths and trailing slashes.
      {"GET", "/server", 404, "", {}, {}},
      {"GET", "/api", 404, "", {}, {}},
      {"GET", "/api/", 404, "", {}, {}},
      {"GET", "/server/no-such-route", 404, "", {}, {}},
      {"GET", "/server/mail-accounts/", 404, "", {}, {}},
      {"GET", "/server/mail-accounts//emails/1", 404, "", {}, {}},
      {"GET", "/api/status/extra", 404, "", {}, {}},
      // A route without this method: 405 with the registered methods.
      {"PATCH", "/server/settings", 405, "", {"GET", "PUT"}, {}},
      {"OPTIONS", "/server/settings", 405, "", {"GET", "PUT"}, {}},
      {"HEAD", "/api/status", 405, "", {"GET"}, {}},
      {"POST", "/server/mail-accounts/9", 405, "", {"GET", "PUT", "DELETE"}, {}},
      {"GET", "/api/mails/send", 405, "", {"POST"}, {}},
      // Unknown methods: 405 without Allow on every path.
      {"PROPFIND", "/server/settings", 405, "", {}, {}},
      {"get", "/api/status", 405, "", {}, {}},
      {"BREW", "/index.html", 405, "", {}, {}},
  };
  const Router router = makeRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request req;
    req.method = c.method;
    req.path = c.path;
    Response res;
    const Route* route = router.Match(req, res);
    if (c.status == 0) {
      ASSERT_NE(route, nullptr);
      EXPECT_EQ(testing::RunTask(route->handler(req)).body, c.handler);
      EXPECT_EQ(req.path_params, (Fields(c.params.begin(), c.params.end())));
      continue;
    }
    ASSERT_EQ(route, nullptr);
    EXPECT_EQ(res.status, c.status);
    std::vector<std::string> allow;
    for (const auto& [k, v] : res.headers) {
      if (k == "Allow") allow.push_back(v);
    }
    EXPECT_EQ(allow, c.allow);
    if (c.status == 404) {
      EXPECT_EQ(res.body, "404 page not found\n");
      EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(res.body, "");
    }
  }
}

TEST(Router, KeepsWhatEachRouteDoesOnDisconnect) {
  const Router router = makeRouter();
  Request req;
  req.method = "POST";
  req.path = "/api/mails/send";
  Response res;
  ASSERT_NE(router.Match(req, res), nullptr);
  EXPECT_EQ(router.Match(req, res)->on_disconnect, OnDisconnect::Cancel);
  req.method = "GET";
  req.path = "/api/status";
  EXPECT_EQ(router.Match(req, res)->on_disconnect, OnDisconnect::Finish);
}

// The server hands over the path as sent and decoded; parameters are decoded segment by
// segment, so that an escaped "/" in a folder name does not split it.
TEST(Router, DecodesEachSegmentOfThePathAsSent) {
  struct RawCase {
    std::string raw_path;
    int status;
    std::vector<std::pair<std::string, std::string>> params;
  };
  const std::vector<RawCase> cases = {
      {"/server/mail-accounts/3/emails/42", 0, {{"id", "3"}, {"emailId", "42"}}},
      {"/server/mail-accounts/a%2Fb", 0, {{"id", "a/b"}}},
      {"/server/mail-accounts/%2F", 0, {{"id", "/"}}},
      {"/server/mail-accounts/Entw%C3%BCrfe", 0, {{"id", "Entw\xC3\xBCrfe"}}},
      {"/server/mail-accounts/a%20b%25c", 0, {{"id", "a b%c"}}},
      {"/server/mail-accounts/a+b", 0, {{"id", "a+b"}}},
      {"/server/mail%2Daccounts/7", 0, {{"id", "7"}}},
      {"/server/mail-accounts/3%2Femails/42", 404, {}},
      {"/server/mail-accounts%2F7", 404, {}},
  };
  const Router router = makeRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw_path);
    Request req;
    req.method = "GET";
    req.raw_path = c.raw_path;
    req.path = "/decoded-path-is-not-used-for-matching";
    Response res;
    const Route* route = router.Match(req, res);
    if (c.status != 0) {
      EXPECT_EQ(route, nullptr);
      EXPECT_EQ(res.status, c.status);
      continue;
    }
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(req.path_params, (Fields(c.params.begin(), c.params.end())));
  }
}

TEST(Router, ListsItsRoutesAsRegistered) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"GET", "/server/mail-accounts"},
      {"POST", "/server/mail-accounts"},
      {"GET", "/server/mail-accounts/{id}"},
      {"PUT", "/server/mail-accounts/{id}"},
      {"DELETE", "/server/mail-accounts/{id}"},
      {"GET", "/server/mail-accounts/{id}/emails/{emailId}"},
      {"GET", "/server/settings"},
      {"PUT", "/server/settings"},
      {"GET", "/api/status"},
      {"POST", "/api/mails/send"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : makeRouter().Routes()) got.emplace_back(r.method, r.pattern);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace kvt::http
