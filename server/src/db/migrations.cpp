#include "db/migrations.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <thread>

namespace kvt::db {
namespace {

constexpr std::string_view kMarkerPrefix = "-- +migrate";
constexpr int kCreateRetries = 3;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

Result<Migration> parseFile(const MigrationFile& file) {
  Migration m;
  m.name = std::string(file.name);
  const std::string_view number = file.name.substr(0, file.name.find('_'));
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), m.version);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() ||
      m.version < 1) {
    return Error(m.name + ": no version number before the first \"_\"");
  }

  enum class Section { None, Up, Down } section = Section::None;
  bool in_block = false;
  bool seen_up = false;
  std::string_view rest = file.text;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);

    const std::string_view t = trim(line);
    if (t.starts_with(kMarkerPrefix)) {
      const std::string_view word = trim(t.substr(kMarkerPrefix.size()));
      if (word == "Up" || word == "Down") {
        if (in_block) return Error(m.name + ": section marker inside a statement block");
        section = word == "Up" ? Section::Up : Section::Down;
        seen_up = seen_up || section == Section::Up;
      } else if (word == "StatementBegin") {
        if (section == Section::None || in_block)
          return Error(m.name + ": misplaced StatementBegin");
        in_block = true;
      } else if (word == "StatementEnd") {
        if (!in_block) return Error(m.name + ": StatementEnd without StatementBegin");
        in_block = false;
      } else {
        return Error(m.name + ": unknown marker \"" + std::string(t) + "\"");
      }
      continue;
    }
    std::string* target = section == Section::Up     ? &m.up
                          : section == Section::Down ? &m.down
                                                     : nullptr;
    if (target) {
      target->append(line);
      target->push_back('\n');
    }
  }
  if (in_block) return Error(m.name + ": StatementBegin without StatementEnd");
  if (!seen_up) return Error(m.name + ": no \"-- +migrate Up\" section");
  return m;
}

std::string versionTableSQL() {
  const std::string table(kVersionTable);
  return "CREATE TABLE " + table +
         " (id INTEGER PRIMARY KEY AUTOINCREMENT, version_id INTEGER NOT NULL, "
         "is_applied INTEGER NOT NULL, tstamp TIMESTAMP DEFAULT (datetime('now')));";
}

std::string insertVersionSQL() {
  return "INSERT INTO " + std::string(kVersionTable) + " (version_id, is_applied) VALUES (?, 1)";
}

Status ensureVersionTable(Database& db, std::chrono::milliseconds retry_wait) {
  const std::string lookup = "SELECT is_applied FROM " + std::string(kVersionTable) +
                             " WHERE version_id = 0 ORDER BY id LIMIT 1";
  Status last;
  for (int attempt = 0; attempt <= kCreateRetries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(retry_wait);
    if (!db.Query(lookup, {}, [](const Row&) -> Status { return std::nullopt; }))
      return std::nullopt;
    last = db.Transaction([&]() -> Status {
      if (auto err = db.ExecBatch(versionTableSQL())) return err;
      if (auto inserted = db.Exec(insertVersionSQL(), {std::int64_t{0}}); !inserted)
        return inserted.error();
      return std::nullopt;
    });
    if (!last) return std::nullopt;
  }
  return Error::Wrap("failed to create version table", *last);
}

// Versions whose latest row says applied.
Result<std::set<std::int64_t>> appliedVersions(Database& db) {
  std::map<std::int64_t, bool> latest;
  auto err =
      db.Query("SELECT version_id, is_applied FROM " + std::string(kVersionTable) + " ORDER BY id",
               {}, [&](const Row& row) -> Status {
                 latest[row.Int(0)] = row.Bool(1);
                 return std::nullopt;
               });
  if (err) return Error::Wrap("failed to read applied versions", *err);
  std::set<std::int64_t> applied;
  for (const auto& [version, is_applied] : latest) {
    if (is_applied) applied.insert(version);
  }
  return applied;
}

}  // namespace

Result<std::vector<Migration>> ParseMigrations(const std::vector<MigrationFile>& files) {
  std::vector<Migration> out;
  for (const MigrationFile& file : files) {
    if (!file.name.ends_with(".sql")) continue;
    auto m = parseFile(file);
    if (!m) return m.error();
    out.push_back(std::move(*m));
  }
  std::sort(out.begin(), out.end(),
            [](const Migration& a, const Migration& b) { return a.version < b.version; });
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i].version == out[i - 1].version) {
      return Error("duplicate version " + std::to_string(out[i].version) + ": " + out[i - 1].name +
                   ", " + out[i].name);
    }
  }
  return out;
}

Status ApplyMigrations(Database& db, const std::vector<Migration>& scripts,
                       std::chrono::milliseconds retry_wait) {
  // Held for the whole run: no other statement may come between the version checks and the scripts.
  return db.Locked([&]() -> Status {
    if (auto err = ensureVersionTable(db, retry_wait)) return err;
    auto applied = appliedVersions(db);
    if (!applied) return applied.error();
    const std::int64_t current = applied->empty() ? 0 : *applied->rbegin();

    std::string missing;
    for (const Migration& m : scripts) {
      if (m.version < current && !applied->contains(m.version)) {
        missing += (missing.empty() ? "" : ", ") + m.name;
      }
    }
    if (!missing.empty()) {
      return Error("found scripts below the current version " + std::to_string(current) +
                   " that were never applied: " + missing);
    }

    for (const Migration& m : scripts) {
      if (m.version <= current) continue;
      auto err = db.Transaction([&]() -> Status {
        // Another program starting on the same file may have applied it since the check above;
        // the write lock of this transaction makes the look again final.
        auto now = appliedVersions(db);
        if (!now) return now.error();
        if (now->contains(m.version)) return std::nullopt;
        if (auto failed = db.ExecBatch(m.up)) return failed;
        if (auto inserted = db.Exec(insertVersionSQL(), {m.version}); !inserted)
          return inserted.error();
        return std::nullopt;
      });
      if (err) return Error::Wrap(m.name, *err);
    }
    return std::nullopt;
  });
}

}  // namespace kvt::db
