#pragma once
// What a store operation gives back: a value, or a failure of a kind with its cause. The kind
// is what callers decide on; the cause's text is what they show.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace kvt::store {

enum class ErrorKind {
  kNotFound,          // the row asked for does not exist
  kInvalid,           // the values given cannot be stored
  kDatabase,          // the database failed (busy, locked, constraint, I/O); the text is SQLite's
  kUnreadableSecret,  // a stored password or token does not open (key missing, value altered)
};

// What a call that needs an unreadable secret answers; the user's way out is in the text.
inline constexpr std::string_view kUnreadablePasswordText =
    "stored password cannot be read: enter it again on the Mail Accounts page";
inline constexpr std::string_view kUnreadableTokenText =
    "stored token cannot be read: make a new one on the API Settings page";

struct Failure {
  ErrorKind kind;
  Error cause;
  const std::string& Text() const { return cause.Text(); }
};

inline Failure NotFound(std::string text) { return {ErrorKind::kNotFound, Error(std::move(text))}; }
inline Failure DatabaseFailure(Error cause) { return {ErrorKind::kDatabase, std::move(cause)}; }
inline Failure UnreadableSecret(std::string_view text) {
  return {ErrorKind::kUnreadableSecret, Error(std::string(text))};
}

// Outcome of an operation without a value: empty on success.
using StoreStatus = std::optional<Failure>;

// Outcome of an operation with a value.
template <class T>
using Outcome = Result<T, Failure>;

}  // namespace kvt::store
