#pragma once
// What a store operation gives back: a value, or a failure of a kind with its cause. The kind
// is what callers decide on; the cause's text is what they show.
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"

namespace kvt::store {

enum class ErrorKind {
  kNotFound,  // the row asked for does not exist
  kInvalid,   // the values given cannot be stored
  kDatabase,  // the database failed (busy, locked, constraint, I/O); the text is SQLite's
};

struct Failure {
  ErrorKind kind;
  Error cause;
  const std::string& Text() const { return cause.Text(); }
};

inline Failure NotFound(std::string text) { return {ErrorKind::kNotFound, Error(std::move(text))}; }
inline Failure DatabaseFailure(Error cause) { return {ErrorKind::kDatabase, std::move(cause)}; }

// Outcome of an operation without a value: empty on success.
using StoreStatus = std::optional<Failure>;

// Outcome of an operation with a value.
template <class T>
using Outcome = Result<T, Failure>;

}  // namespace kvt::store
