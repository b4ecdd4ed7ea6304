// The connection wrapper: parameters, error texts, row readers, the statement cache, locking.
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "db_fixture.h"

namespace kvt::db::testing {
namespace {

// Gives each test its own database file with two tables: mail_accounts, which has constraints to
// violate, and vals, whose single column has no declared type and so keeps a value in the type it
// was bound with.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = openOrDie(dir_ / "test.db");
    // Durability is not under test here; skipping fsync keeps the many small writes cheap.
    execOrFail(*db_,
               "PRAGMA synchronous = OFF;"
               "CREATE TABLE mail_accounts (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,"
               " email TEXT NOT NULL UNIQUE, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
               "CREATE TABLE vals (v);");
  }

  TempDir dir_;
  // Declared after dir_ so that it is destroyed first: the connection closes before its directory
  // is removed.
  std::unique_ptr<Database> db_;
};

struct BindCase {
  const char* label;
  Param param;
  const char* type;        // typeof() of the stored value
  std::string text;        // the stored value read back as text
};

TEST_F(DatabaseTest, ParametersAreStoredAsGiven) {
  const BindCase cases[] = {
      {"null", nullptr, "null", ""},
      {"negative", std::int64_t{-5}, "integer", "-5"},
      {"largest", std::int64_t{INT64_MAX}, "integer", "9223372036854775807"},
      {"true", true, "integer", "1"},
      {"false", false, "integer", "0"},
      {"sql-looking text", std::string("x'); DROP TABLE vals; --"), "text", "x'); DROP TABLE vals; --"},
      {"question mark", std::string("?"), "text", "?"},
      {"embedded NUL", std::string("a\0b", 3), "text", std::string("a\0b", 3)},
      {"UTF-8", std::string("Grüße ✉"), "text", "Grüße ✉"},
      {"empty", std::string(), "text", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The value travels as a bound parameter and never becomes part of the SQL, which is why the
    // text with DROP TABLE must come back unchanged.
    auto inserted = db_->Exec("INSERT INTO vals (v) VALUES (?)", {c.param});
    ASSERT_TRUE(inserted) << inserted.error().Text();
    EXPECT_EQ(inserted->rows_affected, 1);
    int seen = 0;
    // The row is looked up by the id that Exec reported, so last_insert_id is checked too. A
    // Status is empty on success: returning std::nullopt asks for the next row, and
    // ASSERT_FALSE(err) below means the query worked.
    auto err = db_->Query("SELECT v, typeof(v) FROM vals WHERE rowid = ?", {inserted->last_insert_id},
                          [&](const Row& row) -> Status {
                            ++seen;
                            EXPECT_EQ(row.Text(1), c.type);
                            EXPECT_EQ(row.Text(0), c.text);
                            return std::nullopt;
                          });
    ASSERT_FALSE(err) << err->Text();
    EXPECT_EQ(seen, 1);
  }
  // Ten cases, ten rows; the table still being there also shows that no parameter ran as SQL.
  EXPECT_EQ(rows(*db_, "SELECT count(*) FROM vals"), std::vector<std::string>{"10"});
}

struct ErrorCase {
  const char* label;
  std::string sql;
  std::vector<Param> params;
  std::string text;
};

TEST_F(DatabaseTest, FailuresCarrySQLiteText) {
  // This row stays for the whole test and is what the "unique" case collides with.
  ASSERT_TRUE(db_->Exec("INSERT INTO mail_accounts (name, email) VALUES (?, ?)",
                        {std::string("a"), std::string("a@example.com")}));
  const ErrorCase cases[] = {
      {"unique", "INSERT INTO mail_accounts (name, email) VALUES (?, ?)", {std::string("b"), std::string("a@example.com")},
       "UNIQUE constraint failed: mail_accounts.email"},
      {"not null", "INSERT INTO mail_accounts (name, email) VALUES (?, ?)", {nullptr, std::string("c@example.com")},
       "NOT NULL constraint failed: mail_accounts.name"},
      {"syntax", "SELEC 1", {}, "near \"SELEC\": syntax error"},
      {"unknown table", "SELECT * FROM nowhere", {}, "no such table: nowhere"},
      {"too few arguments", "INSERT INTO mail_accounts (name, email) VALUES (?, ?)", {std::string("d")},
       "expected 2 arguments, got 1"},
      {"two statements", "INSERT INTO vals VALUES (1); DELETE FROM vals", {}, "more than one statement in one call"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Both entry points report the same text.
    std::initializer_list<Param> none{};
    // Exec is called with a braced list, whose length is fixed at compile time, so the number of
    // parameters selects the call.
    Result<ExecResult> r = c.params.size() == 2   ? db_->Exec(c.sql, {c.params[0], c.params[1]})
                           : c.params.size() == 1 ? db_->Exec(c.sql, {c.params[0]})
                                                  : db_->Exec(c.sql, none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
  }
  // The failed calls left nothing behind. For the two-statement text this means that its leading
  // INSERT did not remain either.
  EXPECT_EQ(rows(*db_, "SELECT count(*) FROM mail_accounts"), std::vector<std::string>{"1"});
  EXPECT_EQ(rows(*db_, "SELECT count(*) FROM vals"), std::vector<std::string>{"0"});

  // A statement that failed is reusable from the cache.
  auto again = db_->Exec("INSERT INTO mail_accounts (name, email) VALUES (?, ?)",
                         {std::string("b"), std::string("b@example.com")});
  ASSERT_TRUE(again) << again.error().Text();
  // The id follows directly on the first row's 1, so the refused inserts before it used up no id.
  EXPECT_EQ(again->last_insert_id, 2);

  auto query_err = db_->Query("SELECT * FROM nowhere", {}, [](const Row&) -> Status { return std::nullopt; });
  ASSERT_TRUE(query_err);
  EXPECT_EQ(query_err->Text(), "no such table: nowhere");
}

TEST_F(DatabaseTest, RowReaders) {
  execOrFail(*db_, "INSERT INTO vals (v) VALUES (NULL)");
  // A NULL has a harmless reading in every reader: empty text, 0, false and the zero time. Only
  // IsNull and OptText tell it from a real value.
  db_->Query("SELECT v FROM vals", {}, [](const Row& row) -> Status {
    EXPECT_TRUE(row.IsNull(0));
    EXPECT_EQ(row.Text(0), "");
    EXPECT_EQ(row.OptText(0), std::nullopt);
    EXPECT_EQ(row.Int(0), 0);
    EXPECT_FALSE(row.Bool(0));
    EXPECT_TRUE(row.Time(0).IsZero());
    return std::nullopt;
  });
  db_->Query("SELECT ''", {}, [](const Row& row) -> Status {
    EXPECT_EQ(row.OptText(0), std::optional<std::string>(""));
    return std::nullopt;
  });

  // Only numbers above zero read as true, so -1 is false, unlike in C++.
  const std::pair<std::int64_t, bool> flags[] = {{2, true}, {1, true}, {0, false}, {-1, false}};
  for (const auto& flag : flags) {
    db_->Query("SELECT ?", {flag.first}, [&](const Row& row) -> Status {
      EXPECT_EQ(row.Bool(0), flag.second) << flag.first;
      return std::nullopt;
    });
  }
}

struct TimeCase {
  std::string stored;
  std::int64_t unix_seconds;
  std::int32_t nanos;
  std::int32_t offset_seconds;
  bool utc;
};

TEST_F(DatabaseTest, StoredTimesRead) {
  // The first second of year 1 in UTC, which is where texts that fit no layout end up.
  constexpr std::int64_t kZero = -62135596800;
  // Shorter texts fill up with zeros: "17:05" is 9 seconds before 17:05:09, hence 1738343100, and
  // the date alone is midnight, 1738281600. Only the row with a written offset has utc false.
  const TimeCase cases[] = {
      {"2025-01-31 17:05:09", 1738343109, 0, 0, true},
      {"2025-01-31T17:05:09Z", 1738343109, 0, 0, true},
      {"2025-01-31 18:05:09.5218+01:00", 1738343109, 521800000, 3600, false},
      {"2025-01-31 17:05", 1738343100, 0, 0, true},
      {"2025-01-31", 1738281600, 0, 0, true},
      {"not a date", kZero, 0, 0, true},
      {"", kZero, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // The text is selected straight from the parameter without a table, so Row::Time gets exactly
    // these characters.
    db_->Query("SELECT ?", {c.stored}, [&](const Row& row) -> Status {
      const TimePoint t = row.Time(0);
      EXPECT_EQ(t.unix_seconds, c.unix_seconds);
      EXPECT_EQ(t.nanos, c.nanos);
      EXPECT_EQ(t.offset_seconds, c.offset_seconds);
      EXPECT_EQ(t.utc, c.utc);
      return std::nullopt;
    });
  }

  // A column default stamped by SQLite reads back as a UTC time.
  ASSERT_TRUE(db_->Exec("INSERT INTO mail_accounts (name, email) VALUES ('n', 'n@example.com')"));
  db_->Query("SELECT created_at FROM mail_accounts", {}, [](const Row& row) -> Status {
    EXPECT_FALSE(row.Time(0).IsZero());
    EXPECT_TRUE(row.Time(0).utc);
    return std::nullopt;
  });
}

TEST_F(DatabaseTest, QueryStopsOnCallerErrorAndStatementIsReusable) {
  execOrFail(*db_, "INSERT INTO vals VALUES (1); INSERT INTO vals VALUES (2); INSERT INTO vals VALUES (3);");
  const std::string sql = "SELECT v FROM vals ORDER BY v";
  int seen = 0;
  // The first callback returns an error, which ends the loop after one of three rows and comes
  // back to the caller unchanged.
  auto err = db_->Query(sql, {}, [&](const Row&) -> Status {
    ++seen;
    return Error("stop here");
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "stop here");
  EXPECT_EQ(seen, 1);

  // The same text again starts from the first row; inside a row callback the same statement
  // and writes to another table run too.
  std::vector<std::string> outer;
  err = db_->Query(sql, {}, [&](const Row& row) -> Status {
    outer.push_back(row.Text(0));
    // The outer loop is still in the middle of this very SQL text. The inner run needs a cursor of
    // its own; sharing one would disturb the outer position, and the check of outer below would
    // notice.
    EXPECT_EQ(rows(*db_, sql).size(), 3u);
    auto inserted = db_->Exec("INSERT INTO mail_accounts (name, email) VALUES (?, ?)",
                              {std::string("n"), row.Text(0) + "@example.com"});
    EXPECT_TRUE(inserted) << inserted.error().Text();
    return std::nullopt;
  });
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(outer, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(rows(*db_, "SELECT count(*) FROM mail_accounts"), std::vector<std::string>{"3"});
}

TEST_F(DatabaseTest, ConcurrentStatementsFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::atomic<int> failures{0};
  // Sized before the threads start, and each thread appends only to its own inner vector, so no
  // lock is needed here.
  std::vector<std::vector<std::int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The value is unique to thread and round, for example "3:17", so reading back another
        // thread's row is noticed.
        const std::string value = std::to_string(t) + ":" + std::to_string(i);
        // SQLite keeps the last inserted id per connection, and all threads share this one. The id
        // must therefore be taken before another insert can replace it.
        auto inserted = db_->Exec("INSERT INTO vals (v) VALUES (?)", {value});
        if (!inserted) {
          ++failures;
          continue;
        }
        ids[t].push_back(inserted->last_insert_id);
        // The id reported for this insert must be this insert's row, not another thread's.
        std::string read;
        auto err = db_->Query("SELECT v FROM vals WHERE rowid = ?", {inserted->last_insert_id},
                              [&](const Row& row) -> Status {
                                read = row.Text(0);
                                return std::nullopt;
                              });
        if (err || read != value) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::int64_t> distinct;
  for (const auto& v : ids) distinct.insert(v.begin(), v.end());
  // 8 * 200 = 1600 ids; an id handed out twice would make the set smaller.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(rows(*db_, "SELECT count(*) FROM vals"), std::vector<std::string>{std::to_string(kThreads * kPerThread)});
}

TEST_F(DatabaseTest, TransactionCommitsOrRollsBack) {
  // An error returned from the callback rolls back even though the insert itself succeeded, and
  // Transaction passes that error on as it is.
  auto err = db_->Transaction([&]() -> Status {
    EXPECT_TRUE(db_->Exec("INSERT INTO vals VALUES (1)"));
    return Error("changed my mind");
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "changed my mind");
  EXPECT_EQ(rows(*db_, "SELECT count(*) FROM vals"), std::vector<std::string>{"0"});

  err = db_->Transaction([&]() -> Status { return db_->ExecBatch("INSERT INTO vals VALUES (1); INSERT INTO vals VALUES (2);"); });
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(rows(*db_, "SELECT count(*) FROM vals"), std::vector<std::string>{"2"});

  // A batch stops at its first failing statement; the transaction takes back what ran before it.
  err = db_->Transaction([&]() -> Status { return db_->ExecBatch("INSERT INTO vals VALUES (3); INSERT INTO nowhere VALUES (4);"); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "no such table: nowhere");
  // Still the two rows of the committed batch: row 3 went in before the failure and was taken
  // back.
  EXPECT_EQ(rows(*db_, "SELECT count(*) FROM vals"), std::vector<std::string>{"2"});
}

TEST_F(DatabaseTest, PingNoticesAnUnusableFile) {
  EXPECT_FALSE(db_->Ping());

  // Another connection holding the file exclusively: the ping gives up after the busy timeout.
  {
    // A second connection to the same file, since a connection is not blocked by its own lock. The
    // scope closes it before the file is removed below.
    auto other = openOrDie(dir_ / "test.db");
    execOrFail(*other, "BEGIN EXCLUSIVE");
    auto err = db_->Ping();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), "database is locked");
    execOrFail(*other, "ROLLBACK");
  }
  EXPECT_FALSE(db_->Ping());

  // The open connection keeps working on an unlinked file, so SQL alone would not show the loss;
  // the ping has to notice that the path is gone.
  ASSERT_EQ(::unlink((dir_ / "test.db").c_str()), 0);
  auto err = db_->Ping();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "database file " + (dir_ / "test.db") + " was removed");

  ASSERT_FALSE(db_->Close());
  // After Close the closed state is reported in preference to the missing file, and Exec returns
  // an error as well.
  err = db_->Ping();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "database is closed");
  EXPECT_FALSE(db_->Exec("SELECT 1"));
}

// In WAL mode a read passes another connection's write lock; taking the write lock does not.
TEST_F(DatabaseTest, CheckWritableNoticesAnotherWriter) {
  execOrFail(*db_, "PRAGMA journal_mode = WAL");
  EXPECT_FALSE(db_->CheckWritable(std::chrono::milliseconds(50)));
  auto other = openOrDie(dir_ / "test.db");
  execOrFail(*other, "BEGIN EXCLUSIVE");
  // The read inside Ping succeeds although the other connection holds the write lock, which is why
  // CheckWritable exists beside it.
  EXPECT_FALSE(db_->Ping());
  // Gives up after about 50 ms, where a statement would wait out the full busy timeout.
  auto err = db_->CheckWritable(std::chrono::milliseconds(50));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "database is locked");
  execOrFail(*other, "ROLLBACK");
  EXPECT_FALSE(db_->CheckWritable(std::chrono::milliseconds(50)));
  // The short wait was for the check alone: statements still wait the full busy timeout.
  EXPECT_EQ(rows(*db_, "PRAGMA busy_timeout"), std::vector<std::string>{"5000"});

  ASSERT_EQ(::unlink((dir_ / "test.db").c_str()), 0);
  // As with Ping, a removed file is noticed although the connection still has it open.
  err = db_->CheckWritable(std::chrono::milliseconds(50));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "database file " + (dir_ / "test.db") + " was removed");
}

}  // namespace
}  // namespace kvt::db::testing
