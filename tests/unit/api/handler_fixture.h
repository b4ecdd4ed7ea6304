#pragma once
// Handlers run without sockets: a migrated in-memory database behind the stores, services built
// over them as start-up builds the program's, and each handler called as the plain function
// from services and request to response that it is.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "../db/db_fixture.h"
#include "core/task.h"
#include "db/database.h"
#include "http/message.h"
#include "public_api/route.h"
#include "store/stores.h"
#include "support/run_task.h"
#include "usecases/oauth_runtime.h"
#include "usecases/services.h"

namespace kvt::testing {

using db::testing::rows;
using db::testing::TempDir;
using Rows = std::vector<std::string>;
using usecases::Services;
using HandlerFn = Task<http::Response> (*)(const Services&, const http::Request&);

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Database::Open(databasePath());
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = std::move(*opened);
    const auto err = db::RunMigrations(*db_);
    ASSERT_FALSE(err) << err->Text();
    stores_ = std::make_unique<store::Stores>(*db_, store::StoreOptions{});
    services_ = std::make_unique<Services>(
        usecases::MakeServices(*stores_, Config{}, std::chrono::steady_clock::now()));
  }
  void TearDown() override {
    // As the program stops: the sign-ins' loop first, then the stores, whose last jobs may
    // still answer onto that loop, then the rest.
    if (services_) services_->oauth->Stop();
    stores_.reset();
    services_.reset();
    if (db_) {
      EXPECT_FALSE(db_->Close());
    }
  }

  // In memory, unless a test needs a file that a second connection can lock.
  virtual std::string databasePath() { return ":memory:"; }
  // A second connection to the file, as another program would hold one.
  std::unique_ptr<db::Database> other() { return std::move(*db::Database::Open(databasePath())); }

  static http::Request request(std::string method, std::string target, std::string body = {},
                               http::Fields path_params = {}) {
    http::Request req;
    req.method = std::move(method);
    req.target = target;
    const auto q = target.find('?');
    req.raw_path = target.substr(0, q);
    req.path = req.raw_path;
    if (q != std::string::npos) req.query = target.substr(q + 1);
    req.body = std::move(body);
    req.remote = "127.0.0.1:40000";
    req.headers = {{"User-Agent", "handler-test"}};
    req.path_params = std::move(path_params);
    return req;
  }

  http::Response call(HandlerFn handler, const http::Request& req) {
    return RunTask(handler(*services_, req));
  }

  // A public mail call through the route wrapper, as the router runs it.
  http::Response callPublic(public_api::PublicHandler handler, const http::Request& req,
                            bool with_query = false, TokenScope scope = TokenScope::kRead) {
    return RunTask(public_api::AnswerPublicCall(*services_, req, handler, with_query, scope));
  }

  static boost::json::value body(const http::Response& res) { return boost::json::parse(res.body); }

  // Rows read on the stores' connection, between the requests that the test makes.
  Rows read(const std::string& sql) { return rows(*db_, sql); }

  TempDir dir_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<store::Stores> stores_;
  std::unique_ptr<Services> services_;
};

}  // namespace kvt::testing
