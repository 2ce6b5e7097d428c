// The place of a logging call. Built on the compiler builtins that g++ 12 and
// clang 14 both have: libstdc++ 12 offers platform::log::SourceLocation only to
// compilers with __builtin_source_location, which clang 14 lacks.
#pragma once

#include <cstdint>

namespace platform::log {

struct SourceLocation {
  // constexpr, not consteval: clang 14 rejects a consteval call in a default
  // argument, which is exactly how callers are located.
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE()) noexcept {
    SourceLocation here;
    here.file_ = file;
    here.line_ = line;
    return here;
  }

  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr const char* file_name() const noexcept { return file_; }

 private:
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
};

}  // namespace platform::log
