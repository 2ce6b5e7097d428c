#include "utils/flag/values.hpp"

#include "platform/fmt/fmt.hpp"
#include "utils/flag/convert.hpp"

namespace flag {

using platform::errors::Error;

// Each Set stores the converter's value even on failure: that is what the
// option holds after a refused argument.

std::string boolValue::String() const { return target_ ? "true" : "false"; }

Error boolValue::Set(std::string_view text) {
  auto [value, err] = ParseBool(text);
  target_ = value;
  return err;
}

std::string intValue::String() const { return std::to_string(target_); }

Error intValue::Set(std::string_view text) {
  auto [value, err] = ParseInt(text);
  target_ = value;
  return err;
}

std::string uintValue::String() const { return std::to_string(target_); }

Error uintValue::Set(std::string_view text) {
  auto [value, err] = ParseUint(text);
  target_ = value;
  return err;
}

Error stringValue::Set(std::string_view text) {
  target_ = text;
  return {};
}

std::string float64Value::String() const { return platform::fmt::FormatFloat(target_); }

Error float64Value::Set(std::string_view text) {
  auto [value, err] = ParseFloat(text);
  target_ = value;
  return err;
}

std::string durationValue::String() const { return FormatDuration(target_); }

Error durationValue::Set(std::string_view text) {
  auto [value, err] = ParseDuration(text);
  target_ = value;
  return err;
}

}  // namespace flag
