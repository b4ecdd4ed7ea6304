#pragma once
// The migration runner: versioned SQL scripts, each with an up and a down section, applied in
// version order and recorded in the version table. Only up sections are ever run.
//
// Script layout (marker lines, exactly as written):
//   -- +migrate Up
//   -- +migrate StatementBegin
//   ...statements sent to SQLite as one batch...
//   -- +migrate StatementEnd
//   -- +migrate Down
//   -- +migrate StatementBegin
//   ...
//   -- +migrate StatementEnd
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/database.h"

namespace kvt::db {

// The name and columns that the goose runner uses, so that a database versioned by goose is
// picked up where it stopped instead of being taken for a foreign file.
inline constexpr std::string_view kVersionTable = "goose_db_version";

// A script file as compiled into the program.
struct MigrationFile {
  std::string_view name;  // 001_init.sql
  std::string_view text;
};

// The scripts of server/src/db/migrations, embedded at build time, ordered by name.
const std::vector<MigrationFile>& EmbeddedMigrationFiles();

struct Migration {
  std::int64_t version = 0;  // the number before the first "_" of the name
  std::string name;
  std::string up;  // the up block with its comment lines, markers removed
  std::string down;
};

// Every file whose name ends in ".sql", ordered by version.
Result<std::vector<Migration>> ParseMigrations(const std::vector<MigrationFile>& files);

// Creates the version table when missing (retrying after retry_wait, up to 3 more times), then
// applies every script above the highest recorded version, each in its own transaction together
// with its version row. A script below that version that was never recorded stops the run
// before anything is applied.
Status ApplyMigrations(Database& db, const std::vector<Migration>& scripts,
                       std::chrono::milliseconds retry_wait = std::chrono::seconds(1));

}  // namespace kvt::db
