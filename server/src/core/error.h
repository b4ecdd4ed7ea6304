#pragma once
// Error values: a text made of a short prefix and the cause's text ("login failed: " + server
// words), with the cause kept attached. Nothing is thrown across layers.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kvt {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // "prefix: cause".
  static Error Wrap(std::string_view prefix, Error cause) {
    Error e(std::string(prefix) + ": " + cause.text_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& Text() const { return text_; }
  const Error* Cause() const { return cause_.get(); }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

// Outcome of an operation without a value: empty on success.
using Status = std::optional<Error>;

// Outcome of an operation with a value; E is the error's type.
template <class T, class E = Error>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(E error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

}  // namespace kvt
