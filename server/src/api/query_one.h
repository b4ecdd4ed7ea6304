#pragma once
// One-row reads on the shared connection: tells a found row from "no row" from a failure.
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "db/database.h"

namespace kvt::api {

enum class Found { kRow, kNoRow, kError };

struct OneRow {
  Found found = Found::kNoRow;
  std::string error;  // the database's text when found == kError
};

// Runs sql and hands its first row to fill; the connection is released before returning.
inline OneRow QueryOne(std::string_view sql, std::initializer_list<db::Param> params,
                       const std::function<void(const db::Row&)>& fill) {
  OneRow out;
  bool seen = false;
  const Status st = db::Shared().Query(sql, params, [&](const db::Row& row) -> Status {
    if (!seen) {
      seen = true;
      fill(row);
    }
    return std::nullopt;
  });
  if (st) {
    out.found = Found::kError;
    out.error = st->Text();
  } else {
    out.found = seen ? Found::kRow : Found::kNoRow;
  }
  return out;
}

// The text a read of a missing row fails with where that counts as a failure.
inline constexpr std::string_view kNoRowsText = "sql: no rows in result set";

}  // namespace kvt::api
