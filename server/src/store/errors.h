#pragma once
// What a store operation gives back: a value, or a failure of a kind with its cause. The kind
// is what callers decide on; the cause's text is what they show.
#include <optional>
#include <string>
#include <utility>
#include <variant>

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

// Outcome of an operation with a value; the same shape as Result.
template <class T>
class Outcome {
 public:
  Outcome(T value) : v_(std::move(value)) {}            // NOLINT(google-explicit-constructor)
  Outcome(Failure failure) : v_(std::move(failure)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Failure& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

}  // namespace kvt::store
