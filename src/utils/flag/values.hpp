// The value interface of an option and its built-in kinds. A built-in value
// writes straight into the caller's variable, which must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"

namespace flag {

// An option's value: its text form and the conversion from a text.
class Value {
 public:
  virtual ~Value() = default;

  virtual std::string String() const = 0;

  // Converts `text` and stores it; on failure the kind decides what is stored.
  virtual platform::errors::Error Set(std::string_view text) = 0;

  // The boolFlag capability: a boolean-style option never takes its value
  // from the next argument.
  virtual bool IsBoolFlag() const { return false; }
};

// Common base of the built-in kinds: what the listing needs to know of one.
class builtinValue : public Value {
 public:
  // The type word the listing shows after the name ("(int)", "(duration)", ...).
  virtual std::string_view typeWord() const = 0;
  // The text form of a freshly made zero value of the kind.
  virtual std::string_view zeroText() const = 0;
};

class boolValue : public builtinValue {
 public:
  explicit boolValue(bool& target) : target_(target) {}
  std::string String() const override;
  platform::errors::Error Set(std::string_view text) override;
  bool IsBoolFlag() const override { return true; }
  bool Get() const { return target_; }
  std::string_view typeWord() const override { return ""; }
  std::string_view zeroText() const override { return "false"; }

 private:
  bool& target_;
};

class intValue : public builtinValue {
 public:
  explicit intValue(std::int64_t& target) : target_(target) {}
  std::string String() const override;
  platform::errors::Error Set(std::string_view text) override;
  std::int64_t Get() const { return target_; }
  std::string_view typeWord() const override { return "(int)"; }
  std::string_view zeroText() const override { return "0"; }

 private:
  std::int64_t& target_;
};

// Integers are 64-bit throughout, so int64 differs from int only by name.
class int64Value : public intValue {
 public:
  using intValue::intValue;
};

class uintValue : public builtinValue {
 public:
  explicit uintValue(std::uint64_t& target) : target_(target) {}
  std::string String() const override;
  platform::errors::Error Set(std::string_view text) override;
  std::uint64_t Get() const { return target_; }
  std::string_view typeWord() const override { return "(uint)"; }
  std::string_view zeroText() const override { return "0"; }

 private:
  std::uint64_t& target_;
};

class uint64Value : public uintValue {
 public:
  using uintValue::uintValue;
};

class stringValue : public builtinValue {
 public:
  explicit stringValue(std::string& target) : target_(target) {}
  std::string String() const override { return target_; }
  platform::errors::Error Set(std::string_view text) override;
  const std::string& Get() const { return target_; }
  std::string_view typeWord() const override { return "(string)"; }
  std::string_view zeroText() const override { return ""; }

 private:
  std::string& target_;
};

class float64Value : public builtinValue {
 public:
  explicit float64Value(double& target) : target_(target) {}
  std::string String() const override;
  platform::errors::Error Set(std::string_view text) override;
  double Get() const { return target_; }
  std::string_view typeWord() const override { return "(float)"; }
  std::string_view zeroText() const override { return "0"; }

 private:
  double& target_;
};

class durationValue : public builtinValue {
 public:
  explicit durationValue(std::chrono::nanoseconds& target) : target_(target) {}
  std::string String() const override;
  platform::errors::Error Set(std::string_view text) override;
  std::chrono::nanoseconds Get() const { return target_; }
  std::string_view typeWord() const override { return "(duration)"; }
  std::string_view zeroText() const override { return "0s"; }

 private:
  std::chrono::nanoseconds& target_;
};

}  // namespace flag
