#pragma once
// Handlers run without sockets: a migrated database in a scratch directory behind the stores,
// and each handler called as the plain function from request to response that it is.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "../db/db_fixture.h"
#include "core/task.h"
#include "db/database.h"
#include "http/message.h"
#include "store/stores.h"
#include "support/run_task.h"

namespace kvt::testing {

using db::testing::rows;
using db::testing::TempDir;
using Rows = std::vector<std::string>;
using HandlerFn = Task<http::Response> (*)(const http::Request&);

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto err = db::Initialize(dir_ / "kvt.db");
    ASSERT_FALSE(err) << err->Text();
    err = db::RunMigrations();
    ASSERT_FALSE(err) << err->Text();
    store::Start(db::Shared(), store::StoreOptions{});
  }
  void TearDown() override {
    store::Stop();
    EXPECT_FALSE(db::Close());
  }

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

  static http::Response call(HandlerFn handler, const http::Request& req) {
    return RunTask(handler(req));
  }

  static boost::json::value body(const http::Response& res) { return boost::json::parse(res.body); }

  // Rows through a second connection, as another program sees the file.
  Rows read(const std::string& sql) {
    auto conn = db::Database::Open(dir_ / "kvt.db");
    if (!conn) throw std::runtime_error(conn.error().Text());
    return rows(**conn, sql);
  }
  std::unique_ptr<db::Database> other() { return std::move(*db::Database::Open(dir_ / "kvt.db")); }

  TempDir dir_;
};

}  // namespace kvt::testing
