/*
 * Gives the tests a directory that vanishes with its TempDir, opens databases in it and runs SQL
 * that is expected to work. openOrDie reports failure by throwing; execOrFail and rows record a
 * test failure and return.
 */
#pragma once
// Shared helpers of the database tests: a scratch directory and readers of the schema.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/database.h"

namespace kvt::db::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvt-db-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // With an error code remove_all does not throw, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  // A missing file reads as mode 0, so comparing with a real mode fails.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::unique_ptr<Database> openOrDie(const std::string& path) {
  auto db = Database::Open(path);
  if (!db) throw std::runtime_error("open " + path + ": " + db.error().Text());
  return std::move(*db);
}

inline void execOrFail(Database& db, const std::string& sql) {
  auto err = db.ExecBatch(sql);
  // ASSERT leaves only this helper; the calling test runs on.
  ASSERT_FALSE(err) << err->Text() << "\n" << sql;
}

// One text per row, columns joined by "|"; NULL shows as "NULL".
inline std::vector<std::string> rows(Database& db, const std::string& sql, std::initializer_list<Param> params = {}) {
  std::vector<std::string> out;
  auto err = db.Query(sql, params, [&](const Row& row) -> Status {
    std::string line;
    for (int i = 0; i < row.ColumnCount(); ++i) {
      if (i) line += "|";
      line += row.IsNull(i) ? "NULL" : row.Text(i);
    }
    out.push_back(line);
    return std::nullopt;
  });
  // Rows read before the error are still returned.
  if (err) ADD_FAILURE() << sql << ": " << err->Text();
  return out;
}

}  // namespace kvt::db::testing
