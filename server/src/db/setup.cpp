// Opening, migrating and closing the program's database file.
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/log.h"
#include "db/database.h"
#include "db/migrations.h"
#include "db/system_error.h"
#include "platform/platform.h"

namespace kvt::db {
namespace {

// "./db/kvt.db" -> "db", "/kvt.db" -> "/", "kvt.db" -> "" (the working directory).
std::string directoryPart(const std::string& path) {
  const std::size_t slash = path.find_last_of(platform::PathSeparators());
  if (slash == std::string::npos) return {};
  if (slash == 0) return path.substr(0, 1);
  std::string dir =
      platform::PathToUTF8(platform::PathFromUTF8(path.substr(0, slash)).lexically_normal());
  while (dir.size() > 1 && platform::PathSeparators().find(dir.back()) != std::string_view::npos)
    dir.pop_back();
  return dir == "." ? "" : dir;
}

// Creates dir and its missing parents. Only this user may enter what is created here: the
// directory holds the mail passwords.
Status makeDirectories(const std::string& dir) {
  if (platform::IsDirectory(dir)) return std::nullopt;
  platform::FileIdentity existing;
  if (!platform::IdentifyFile(dir, existing)) {
    return Error("mkdir " + dir + ": " + SystemMessage(ENOTDIR));
  }
  if (const std::string parent = directoryPart(dir); !parent.empty() && parent != dir) {
    if (auto err = makeDirectories(parent)) return err;
  }
  if (const std::error_code ec = platform::MakePrivateDirectory(dir)) {
    // Made meanwhile by someone else, or "dir/." style names: fine when it is a directory now.
    if (platform::IsDirectory(dir)) return std::nullopt;
    return Error("mkdir " + dir + ": " + SystemMessage(ec.value()));
  }
  return std::nullopt;
}

// Names that SQLite does not map to a file of that name.
bool isFileBacked(const std::string& path) {
  return !path.empty() && path != ":memory:" && !path.starts_with("file:");
}

// The directory holds the mail passwords: one that others can read or enter, or a file that
// others can read, is narrowed to the owner, and the log says so once.
void narrowExisting(const std::string& dir, const std::string& path) {
  std::string changed;
  if (!dir.empty() && dir != "/") changed = platform::NarrowToOwner(dir, true);
  if (isFileBacked(path)) {
    if (const std::string file = platform::NarrowToOwner(path, false); !file.empty())
      changed += (changed.empty() ? "" : ", ") + file;
  }
  if (!changed.empty()) LogLine("Restricted the database to its owner: " + changed);
}

bool isLockedOut(const Error& err) {
  const std::string& text = err.Text();
  return text.find("database is locked") != std::string::npos ||
         text.find("database is busy") != std::string::npos;
}

// Readers and the writer do not block each other; synchronous=NORMAL keeps every commit
// through a killed process without an fsync per transaction. Switching a new file to the log
// takes a lock that SQLite does not wait for when another program is switching it at the same
// moment, so the switch is tried again for as long as statements wait for a lock.
Status useWriteAheadLog(Database& db) {
  using namespace std::chrono;
  constexpr auto kPatience = milliseconds(5000);
  constexpr auto kRetryWait = milliseconds(25);
  const auto deadline = steady_clock::now() + kPatience;
  Status switched;
  while (true) {
    switched = db.Query("PRAGMA journal_mode = WAL", {},
                        [](const Row&) -> Status { return std::nullopt; });
    if (!switched || !isLockedOut(*switched) || steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kRetryWait);
  }
  if (switched) {
    if (isLockedOut(*switched)) {
      return Error::Wrap("the database is in use by another kvt-server", *switched);
    }
    return switched;
  }
  if (auto done = db.Exec("PRAGMA synchronous = NORMAL"); !done) return done.error();
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<Database>> Initialize(const std::string& path) {
  const std::string dir = directoryPart(path);
  if (!dir.empty()) {
    if (auto err = makeDirectories(dir))
      return Error::Wrap("failed to create database directory", *err);
  }
  narrowExisting(dir, path);
  // Opening the file is what first reaches it, so its failures are reported as those of the ping.
  auto db = Database::Open(path);
  if (!db) return Error::Wrap("failed to ping database", db.error());
  if (auto err = (*db)->Ping()) return Error::Wrap("failed to ping database", *err);
  if (auto err = useWriteAheadLog(**db)) return Error::Wrap("failed to enable WAL", *err);
  return std::move(*db);
}

Status RunMigrations(Database& db) {
  auto scripts = ParseMigrations(EmbeddedMigrationFiles());
  if (!scripts) return Error::Wrap("failed to run migrations", scripts.error());
  if (auto err = ApplyMigrations(db, *scripts))
    return Error::Wrap("failed to run migrations", *err);
  return std::nullopt;
}

Status Close(Database& db) {
  // Everything the log holds goes into the database file, so that a copy of kvt.db alone is whole.
  Status result = db.Query("PRAGMA wal_checkpoint(TRUNCATE)", {},
                           [](const Row&) -> Status { return std::nullopt; });
  if (Status closed = db.Close(); !result) result = closed;
  return result;
}

}  // namespace kvt::db
