// Errors as values: an optional text, and a result that holds either a value
// or an error. Expected failures travel this way; exceptions are kept for
// programming errors.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform::errors {

// An error or its absence. An error may carry an empty text and is still an
// error, so presence is kept apart from the text.
class Error {
 public:
  // No error.
  Error() noexcept = default;

  // An error carrying `text` (which may be empty).
  static Error New(std::string text);

  // True when an error is present.
  explicit operator bool() const noexcept { return present_; }

  // The error's text; empty when there is no error.
  const std::string& Text() const noexcept { return text_; }

  // A new error whose text is `prefix` followed directly by this error's text.
  Error Wrap(std::string_view prefix) const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  bool present_ = false;
  std::string text_;
};

// Shorthand for Error::New.
Error New(std::string text);

// Either a value or an error; never both, never neither.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {  // NOLINT
    assert(std::get<1>(state_) && "a Result built from an error needs an error");
  }

  bool Ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return Ok(); }

  // The error; an absent error when the result holds a value.
  Error Err() const { return Ok() ? Error() : std::get<1>(state_); }

  T& Value() & { return std::get<0>(state_); }
  const T& Value() const& { return std::get<0>(state_); }
  T&& Value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return Value(); }
  const T& operator*() const& { return Value(); }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace platform::errors
