// Printf-style formatting with the verbs the system's messages are written
// in: %s and %v (a value's plain text form), %d (an integer), %q (a quoted
// text) and %%. Arguments are type-checked at the call, not by the format.
// Flags "-" and "0" and a width are honoured ("%7d", "%04d", "%-5s").
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"

namespace platform::fmt {

// One formatting argument, borrowed for the duration of the call.
class Arg {
 public:
  enum class Kind { Signed, Unsigned, Bool, Float, Text, Error };

  template <std::signed_integral I>
    requires(!std::same_as<I, char>)
  Arg(I v) : kind_(Kind::Signed), signed_(v) {}  // NOLINT: implicit by design
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  Arg(U v) : kind_(Kind::Unsigned), unsigned_(v) {}  // NOLINT
  Arg(bool v) : kind_(Kind::Bool), bool_(v) {}              // NOLINT
  Arg(double v) : kind_(Kind::Float), float_(v) {}          // NOLINT
  Arg(std::string_view v) : kind_(Kind::Text), text_(v) {}  // NOLINT
  Arg(const std::string& v) : kind_(Kind::Text), text_(v) {}  // NOLINT
  Arg(const char* v) : kind_(Kind::Text), text_(v) {}         // NOLINT
  Arg(const errors::Error& v) : kind_(Kind::Error), error_(&v) {}  // NOLINT

  Kind kind() const { return kind_; }
  std::int64_t signedValue() const { return signed_; }
  std::uint64_t unsignedValue() const { return unsigned_; }
  bool boolValue() const { return bool_; }
  double floatValue() const { return float_; }
  std::string_view textValue() const { return text_; }
  const errors::Error& errorValue() const { return *error_; }

 private:
  Kind kind_;
  union {
    std::int64_t signed_;
    std::uint64_t unsigned_;
    bool bool_;
    double float_;
    const errors::Error* error_;
  };
  std::string_view text_;
};

// Formats `format` with `args`. A verb without an argument writes
// "%!v(MISSING)"; arguments left over are appended as "%!(EXTRA ...)".
std::string Format(std::string_view format, std::initializer_list<Arg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return Format(format, {Arg(args)...});
}

// An error whose text is the formatted message.
template <class... A>
errors::Error Errorf(std::string_view format, const A&... args) {
  return errors::New(Format(format, {Arg(args)...}));
}

// The text inside double quotes, with quotes, backslashes and non-printable
// characters escaped (\n, \t, \x01, \u2028, ...); bytes that are not valid
// UTF-8 become \xNN.
std::string Quote(std::string_view text);

// The shortest decimal text that reads back as the same double: plain
// notation, or mantissa "e" sign and at least two exponent digits when the
// decimal exponent is below -4 or at least 6 (1e+06). Infinities and NaN are
// written "+Inf", "-Inf" and "NaN".
std::string FormatFloat(double value);

}  // namespace platform::fmt
