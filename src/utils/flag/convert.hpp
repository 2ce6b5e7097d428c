// Text-to-value converters behind the built-in option kinds. Each gives back
// the converted value together with an error; on failure the value is what
// the option stores (0, or the nearest limit when the input is out of range).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"

namespace flag {

template <class T>
struct Conversion {
  T value{};
  platform::errors::Error err;
};

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
Conversion<bool> ParseBool(std::string_view text);

// Optional sign, then an optional base prefix: 0x/0X (16), 0b/0B (2),
// 0o/0O or a bare leading 0 (8); an underscore may stand between two digits
// or between the prefix and a digit.
Conversion<std::int64_t> ParseInt(std::string_view text);

// As ParseInt, without a sign.
Conversion<std::uint64_t> ParseUint(std::string_view text);

// Decimal or hexadecimal (0x) floating point with optional sign and exponent,
// underscores between digits, and inf, infinity or nan in any letter case.
Conversion<double> ParseFloat(std::string_view text);

// A signed sequence of decimal numbers, each with an optional fraction and a
// unit (ns, us, µs, μs, ms, s, m, h), as in "1h30m" or "-1.5ms"; "0" alone
// needs no unit.
Conversion<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// "0s", "1.5ms", "800µs", "100ns", "1h0m0s", "1m30s", "2.5s", "-5s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace flag
