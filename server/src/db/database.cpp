#include "db/database.h"

#include <sqlite3.h>

#include <unordered_map>
#include <utility>

#include "db/system_error.h"
#include "platform/platform.h"

namespace kvt::db {
namespace {

// Statements are prepared once per SQL text; the handlers use a few dozen fixed texts, so the
// bound only matters if someone builds texts at run time.
constexpr std::size_t kMaxCachedStatements = 128;
constexpr int kBusyTimeoutMillis = 5000;

Error lastError(sqlite3* conn) { return Error(sqlite3_errmsg(conn)); }

// Names that SQLite does not map to a file of that name.
bool isFileBacked(const std::string& path) {
  return !path.empty() && path != ":memory:" && !path.starts_with("file:");
}

// The file gets owner-only permissions when this process creates it; an existing file keeps its
// mode. Errors are left for SQLite to report in its own words when it opens the path.
void createPrivateFile(const std::string& path) { (void)platform::CreatePrivateFile(path); }

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A prepared statement borrowed for one call: reset and cleared afterwards, returned to the cache
// or finalized when it was prepared only for this call (the cached one was busy in an outer call).
class Lease {
 public:
  Lease(sqlite3_stmt* stmt, bool* in_use) : stmt_(stmt), in_use_(in_use) {}
  Lease(Lease&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), in_use_(other.in_use_) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (in_use_) {
      *in_use_ = false;
    } else {
      sqlite3_finalize(stmt_);
    }
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
  bool* in_use_;
};

Result<sqlite3_stmt*> prepare(sqlite3* conn, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(conn, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, &tail) != SQLITE_OK) {
    return lastError(conn);
  }
  if (!stmt) return Error("empty statement");
  // A second statement would be silently ignored; ExecBatch is the way to run several.
  std::string_view rest(tail, sql.data() + sql.size() - tail);
  while (!rest.empty() && (isSpace(rest.front()) || rest.front() == ';')) rest.remove_prefix(1);
  if (!rest.empty()) {
    sqlite3_stmt* extra = nullptr;
    int rc = sqlite3_prepare_v2(conn, rest.data(), static_cast<int>(rest.size()), &extra, nullptr);
    bool more = rc != SQLITE_OK || extra != nullptr;
    sqlite3_finalize(extra);
    if (more) {
      sqlite3_finalize(stmt);
      return Error("more than one statement in one call");
    }
  }
  return stmt;
}

Status bind(sqlite3* conn, sqlite3_stmt* stmt, std::initializer_list<Param> params) {
  int want = sqlite3_bind_parameter_count(stmt);
  if (want != static_cast<int>(params.size())) {
    return Error("expected " + std::to_string(want) + " arguments, got " +
                 std::to_string(params.size()));
  }
  int index = 1;
  for (const Param& p : params) {
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return sqlite3_bind_null(stmt, index);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(stmt, index, v);
          } else if constexpr (std::is_same_v<T, bool>) {
            return sqlite3_bind_int(stmt, index, v ? 1 : 0);
          } else {
            // The parameters outlive the statement's use: bindings are cleared before returning.
            return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
          }
        },
        p);
    if (rc != SQLITE_OK) return lastError(conn);
    ++index;
  }
  return std::nullopt;
}

}  // namespace

struct Database::FileId {
  platform::FileIdentity identity;
};

struct Database::Cache {
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  std::unordered_map<std::string, Entry> entries;  // node-based: entry addresses stay valid

  // The cached statement for sql, or a fresh one when the cached one is busy in an outer call.
  Result<Lease> acquire(sqlite3* conn, std::string_view sql) {
    auto it = entries.find(std::string(sql));
    if (it != entries.end() && !it->second.in_use) {
      it->second.in_use = true;
      return Lease(it->second.stmt, &it->second.in_use);
    }
    auto stmt = prepare(conn, sql);
    if (!stmt) return stmt.error();
    if (it != entries.end()) return Lease(*stmt, nullptr);
    if (entries.size() >= kMaxCachedStatements) evictIdle();
    auto& entry = entries[std::string(sql)];
    entry = {*stmt, true};
    return Lease(entry.stmt, &entry.in_use);
  }

  void finalizeAll() {
    for (auto& [sql, entry] : entries) sqlite3_finalize(entry.stmt);
    entries.clear();
  }

  void evictIdle() {
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->second.in_use) {
        ++it;
      } else {
        sqlite3_finalize(it->second.stmt);
        it = entries.erase(it);
      }
    }
  }
};

// Row

int Row::ColumnCount() const { return sqlite3_column_count(stmt_); }

bool Row::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t Row::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

bool Row::Bool(int col) const { return sqlite3_column_int64(stmt_, col) > 0; }

std::string Row::Text(int col) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!text) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

bool Row::IsText(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_TEXT; }

std::optional<std::string> Row::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

TimePoint Row::Time(int col) const { return ParseStoredTime(Text(col)); }

// Database

Database::Database(sqlite3* conn, std::string path)
    : conn_(conn),
      path_(std::move(path)),
      busy_timeout_ms_(kBusyTimeoutMillis),
      cache_(std::make_unique<Cache>()) {}

Database::~Database() { Close(); }

Result<std::unique_ptr<Database>> Database::Open(const std::string& path) {
  const bool on_disk = isFileBacked(path);
  if (on_disk) createPrivateFile(path);

  sqlite3* conn = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &conn,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    if (!conn) return Error(sqlite3_errstr(rc));
    // SQLite says only "unable to open database file"; the system's reason tells the user why.
    std::string text = sqlite3_errmsg(conn);
    if (int sys = sqlite3_system_errno(conn); sys != 0)
      text += ": " + SystemMessage(platform::GenericError(sys).value());
    sqlite3_close(conn);
    return Error(std::move(text));
  }
  sqlite3_busy_timeout(conn, kBusyTimeoutMillis);

  std::unique_ptr<Database> db(new Database(conn, path));
  platform::FileIdentity identity;
  if (on_disk && !platform::IdentifyFile(path, identity)) {
    db->file_id_ = std::make_unique<FileId>(FileId{identity});
  }
  return db;
}

Result<ExecResult> Database::Exec(std::string_view sql, std::initializer_list<Param> params) {
  std::lock_guard lock(mu_);
  if (!conn_) return Error("database is closed");
  auto lease = cache_->acquire(conn_, sql);
  if (!lease) return lease.error();
  sqlite3_stmt* stmt = lease->get();
  if (auto err = bind(conn_, stmt, params)) return *err;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return lastError(conn_);
  return ExecResult{sqlite3_changes64(conn_), sqlite3_last_insert_rowid(conn_)};
}

Status Database::Query(std::string_view sql, std::initializer_list<Param> params,
                       const std::function<Status(const Row&)>& on_row) {
  std::lock_guard lock(mu_);
  if (!conn_) return Error("database is closed");
  auto lease = cache_->acquire(conn_, sql);
  if (!lease) return lease.error();
  sqlite3_stmt* stmt = lease->get();
  if (auto err = bind(conn_, stmt, params)) return err;
  const Row row(stmt);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (auto err = on_row(row)) return err;
  }
  if (rc != SQLITE_DONE) return lastError(conn_);
  return std::nullopt;
}

Status Database::ExecBatch(std::string_view sql) {
  std::lock_guard lock(mu_);
  if (!conn_) return Error("database is closed");
  char* message = nullptr;
  const std::string text(sql);
  if (sqlite3_exec(conn_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    Error err = message ? Error(message) : lastError(conn_);
    sqlite3_free(message);
    return err;
  }
  return std::nullopt;
}

Status Database::Ping() {
  std::lock_guard lock(mu_);
  if (!conn_) return Error("database is closed");
  if (auto err = checkFileIdentity()) return err;
  // Reads the file header under a shared lock: fails on a file that is not a database and,
  // after the busy timeout, on one that another process holds locked.
  return Query("PRAGMA schema_version", {}, [](const Row&) -> Status { return std::nullopt; });
}

Status Database::checkFileIdentity() const {
  // An open connection keeps working on a deleted file; the path no longer leads to the data.
  if (file_id_) {
    platform::FileIdentity now;
    if (const std::error_code ec = platform::IdentifyFile(path_, now)) {
      if (ec == std::errc::no_such_file_or_directory)
        return Error("database file " + path_ + " was removed");
      return Error("stat " + path_ + ": " + SystemMessage(ec.value()));
    }
    if (now != file_id_->identity) {
      return Error("database file " + path_ + " was replaced");
    }
  }
  return std::nullopt;
}

Status Database::CheckWritable(std::chrono::milliseconds wait) {
  std::lock_guard lock(mu_);
  if (!conn_) return Error("database is closed");
  if (auto err = checkFileIdentity()) return err;
  sqlite3_busy_timeout(conn_, static_cast<int>(wait.count()));
  auto begun = Exec("BEGIN IMMEDIATE");
  sqlite3_busy_timeout(conn_, busy_timeout_ms_);
  if (!begun) return begun.error();
  if (auto done = Exec("ROLLBACK"); !done) return done.error();
  return std::nullopt;
}

void Database::SetBusyTimeout(std::chrono::milliseconds wait) {
  std::lock_guard lock(mu_);
  busy_timeout_ms_ = static_cast<int>(wait.count());
  if (conn_) sqlite3_busy_timeout(conn_, busy_timeout_ms_);
}

Status Database::Locked(const std::function<Status()>& body) {
  std::lock_guard lock(mu_);
  return body();
}

Status Database::Transaction(const std::function<Status()>& body) {
  std::lock_guard lock(mu_);
  if (auto begun = Exec("BEGIN IMMEDIATE"); !begun) return begun.error();
  struct RollbackGuard {
    Database* db;
    bool armed = true;
    ~RollbackGuard() {
      // After some failures SQLite has already rolled back by itself.
      if (armed && db->conn_ && sqlite3_get_autocommit(db->conn_) == 0) db->Exec("ROLLBACK");
    }
  } guard{this};
  if (auto err = body()) return err;
  if (auto committed = Exec("COMMIT"); !committed) return committed.error();
  guard.armed = false;
  return std::nullopt;
}

Status Database::Close() {
  std::lock_guard lock(mu_);
  if (!conn_) return std::nullopt;
  cache_->finalizeAll();
  int rc = sqlite3_close(conn_);
  if (rc != SQLITE_OK) return lastError(conn_);
  conn_ = nullptr;
  return std::nullopt;
}

}  // namespace kvt::db
