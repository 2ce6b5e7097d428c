/*
 * Turns option texts into bools, integers, floating point numbers and durations, and durations
 * back into text. The numeric parsers strip a sign where they allow one, scan the rest and quote
 * the whole original text in errors. Both integer parsers share one unsigned scanner and add their
 * own range rules. The float parser checks the grammar itself and leaves the arithmetic to the
 * standard converter. Durations are summed as unsigned nanoseconds, with bounds tested so that the
 * sum cannot wrap.
 */
#include "utils/flag/convert.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "platform/fmt/fmt.hpp"

namespace flag {

namespace {

using platform::errors::Error;
using platform::fmt::Quote;

Error syntaxError(std::string_view text) {
  return Error::New("parsing " + Quote(text) + ": invalid syntax");
}

Error rangeError(std::string_view text) {
  return Error::New("parsing " + Quote(text) + ": value out of range");
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Setting bit 0x20 turns 'A' into 'a'. Digits are tested on the unchanged byte, since that bit
// would also turn control bytes 0x10 to 0x19 into digits.
bool isHexDigit(char c) {
  const char l = static_cast<char>(c | 0x20);
  return isDigit(c) || (l >= 'a' && l <= 'f');
}

// The value of a digit in any base up to 36; 36 for anything else.
unsigned digitValue(char c) {
  if (isDigit(c)) return static_cast<unsigned>(c - '0');
  const char l = static_cast<char>(c | 0x20);
  if (l >= 'a' && l <= 'z') return static_cast<unsigned>(l - 'a') + 10;
  return 36;
}

bool equalFold(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] | 0x20) : a[i];
    if (c != lowerB[i]) return false;
  }
  return true;
}

// ok is false for bad syntax. An overflow still has ok set, with value held at the largest 64-bit
// number, so callers test ok first.
struct Unsigned {
  std::uint64_t value = 0;
  bool ok = false;
  bool overflow = false;
};

// Digits with an optional base prefix and underscores, no sign.
Unsigned scanUnsigned(std::string_view s) {
  if (s.empty()) return {};
  unsigned base = 10;
  std::size_t i = 0;
  // An underscore must follow a digit or the prefix, and be followed by a digit.
  bool afterDigit = false;
  if (s[0] == '0') {
    // A letter prefix counts only with something after it: "0x" alone is read as octal and fails
    // on the x. "017" gives 15, "08" fails, and "0" gives 0 because the leading zero already
    // counts as a digit.
    const char l = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    base = l == 'x' ? 16 : l == 'b' ? 2 : 8;
    i = (l == 'x' || l == 'b' || l == 'o') ? 2 : 1;
    afterDigit = true;
  }
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  Unsigned r;
  for (; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (!afterDigit) return {};
      afterDigit = false;
      continue;
    }
    const unsigned d = digitValue(s[i]);
    if (d >= base) return {};
    afterDigit = true;
    // Scanning goes on after an overflow so that a bad character later in the text is still
    // reported as a syntax error.
    if (r.overflow) continue;
    // Tests value * base + d > max without computing it. In base 10, a value of
    // 1844674407370955161 can still take a 5 but not a 6.
    if (r.value > (max - d) / base) {
      r.overflow = true;
      r.value = max;
    } else {
      r.value = r.value * base + d;
    }
  }
  if (!afterDigit) return {};
  r.ok = true;
  return r;
}

// Underscores only between digits, the base prefix counting as a digit.
bool underscoresOk(std::string_view s, bool hex) {
  // The last thing seen: '^' for the start, '0' for a digit or the prefix, '_' for an underscore,
  // '!' for other characters. "1_.5" and "1e_5" fail, "0x_1p4" passes.
  char saw = '^';
  std::size_t i = 0;
  if (hex) {
    saw = '0';
    i = 2;
  }
  for (; i < s.size(); ++i) {
    if (isDigit(s[i]) || (hex && isHexDigit(s[i]))) {
      saw = '0';
    } else if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

}  // namespace

Conversion<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return {true, {}};
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return {false, {}};
  }
  return {false, syntaxError(text)};
}

Conversion<std::int64_t> ParseInt(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const Unsigned u = scanUnsigned(s);
  if (!u.ok) return {0, syntaxError(text)};
  // Negative numbers reach one further than positive ones: "-9223372036854775808" is accepted,
  // while the same digits without the sign give the maximum and a range error.
  constexpr std::uint64_t magnitudeOfMin = std::uint64_t{1} << 63;
  if (u.overflow || u.value > (negative ? magnitudeOfMin : magnitudeOfMin - 1)) {
    return {negative ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max(),
            rangeError(text)};
  }
  // Modular conversion: the magnitude of the smallest value maps onto itself.
  return {negative ? static_cast<std::int64_t>(0 - u.value) : static_cast<std::int64_t>(u.value),
          {}};
}

// No sign is stripped here, so the scanner meets it as a non-digit and "+5" is a syntax error.
Conversion<std::uint64_t> ParseUint(std::string_view text) {
  const Unsigned u = scanUnsigned(text);
  if (!u.ok) return {0, syntaxError(text)};
  if (u.overflow) return {u.value, rangeError(text)};
  return {u.value, {}};
}

Conversion<double> ParseFloat(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equalFold(s, "inf") || equalFold(s, "infinity")) {
    return {sign * std::numeric_limits<double>::infinity(), {}};
  }
  // Equal sizes mean that no sign was removed. "+nan" goes on to the grammar below and fails there
  // for want of a digit.
  if (s.size() == text.size() && equalFold(s, "nan")) {
    return {std::numeric_limits<double>::quiet_NaN(), {}};
  }

  // Underscores are checked before they are dropped, as their places are lost afterwards. The 0x
  // is dropped too, because std::from_chars does not accept it in hex format.
  const bool hex = s.size() >= 2 && s[0] == '0' && (s[1] | 0x20) == 'x';
  if (!underscoresOk(s, hex)) return {0, syntaxError(text)};
  std::string body;
  for (char c : s.substr(hex ? 2 : 0)) {
    if (c != '_') body += c;
  }

  // Strict grammar: digits, optional point and digits (one digit at least),
  // then an optional exponent. The converter below is more lenient.
  const auto isMantissaDigit = [hex](char c) { return hex ? isHexDigit(c) : isDigit(c); };
  std::size_t i = 0;
  std::int64_t significantIntDigits = 0;  // integer digits after leading zeros
  std::int64_t leadingFractionZeros = 0;  // zeros after the point before the first non-zero
  bool anyDigit = false;
  bool nonZeroSeen = false;
  for (; i < body.size() && isMantissaDigit(body[i]); ++i) {
    anyDigit = true;
    nonZeroSeen = nonZeroSeen || body[i] != '0';
    if (nonZeroSeen) ++significantIntDigits;
  }
  if (i < body.size() && body[i] == '.') {
    for (++i; i < body.size() && isMantissaDigit(body[i]); ++i) {
      anyDigit = true;
      if (!nonZeroSeen && body[i] == '0') ++leadingFractionZeros;
      nonZeroSeen = nonZeroSeen || body[i] != '0';
    }
  }
  if (!anyDigit) return {0, syntaxError(text)};
  std::int64_t exponent = 0;
  if (i < body.size() && (body[i] | 0x20) == (hex ? 'p' : 'e')) {
    ++i;
    bool negativeExponent = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      negativeExponent = body[i] == '-';
      ++i;
    }
    const std::size_t first = i;
    for (; i < body.size() && isDigit(body[i]); ++i) {
      // The exponent stops growing once it reaches 1000000000, so a long row of digits cannot
      // overflow it; the digits are still consumed.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');
    }
    if (i == first) return {0, syntaxError(text)};
    if (negativeExponent) exponent = -exponent;
  }
  if (i != body.size()) return {0, syntaxError(text)};

  double magnitude = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude,
                                         hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow; the position of the leading digit tells which.
    const std::int64_t lead =
        significantIntDigits > 0 ? significantIntDigits : -leadingFractionZeros;
    // from_chars does not say which way the range was left. "1e400" gives 1 + 400 > 0, so infinity
    // with a range error; "0.001e-400" gives -2 - 400, so zero without an error. A hex digit is
    // worth four binary places.
    if (lead * (hex ? 4 : 1) + exponent > 0) {
      return {sign * std::numeric_limits<double>::infinity(), rangeError(text)};
    }
    return {sign * 0.0, {}};
  }
  if (ec != std::errc() || end != body.data() + body.size()) return {0, syntaxError(text)};
  return {sign * magnitude, {}};
}

namespace {

Error invalidDuration(std::string_view text) {
  return Error::New("invalid duration " + Quote(text));
}

Error durationOutOfRange(std::string_view text) {
  return Error::New("invalid duration " + Quote(text) + ": value out of range");
}

std::uint64_t unitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  // "us", micro sign U+00B5, Greek small mu U+03BC.
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

// Digits of a fraction, "." included, with trailing zeros dropped; empty when
// nothing is left. `fraction` has `precision` digits.
std::string fractionText(std::uint64_t fraction, int precision) {
  // With precision 3, 500 becomes ".5" and 50 becomes ".05". Zero leaves early, so the trimming
  // below is sure to find a non-zero digit.
  if (fraction == 0) return "";
  std::string digits(static_cast<std::size_t>(precision), '0');
  for (int i = precision - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  digits.erase(digits.find_last_not_of('0') + 1);
  return "." + digits;
}

}  // namespace

Conversion<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  using std::chrono::nanoseconds;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return {};
  if (s.empty()) return {nanoseconds(0), invalidDuration(text)};

  // Magnitudes are summed unsigned; the negative range reaches one further.
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  std::uint64_t total = 0;
  while (!s.empty()) {
    // Can fail only on the first number, because the unit scan below stops at nothing but a digit,
    // a point or the end. In "5s-3s" the unit is read as "s-" and refused as unknown.
    if (s[0] != '.' && !isDigit(s[0])) return {nanoseconds(0), invalidDuration(text)};

    std::uint64_t whole = 0;
    std::size_t n = 0;
    for (; n < s.size() && isDigit(s[n]); ++n) {
      // With whole at most limit / 10, the product plus 9 still fits in 64 bits, so the second
      // test sees the true value.
      if (whole > limit / 10) return {nanoseconds(0), durationOutOfRange(text)};
      whole = whole * 10 + static_cast<std::uint64_t>(s[n] - '0');
      if (whole > limit) return {nanoseconds(0), durationOutOfRange(text)};
    }
    const bool digitsBefore = n > 0;
    s.remove_prefix(n);

    // Fraction digits beyond what 63 bits hold only lose precision.
    std::uint64_t fraction = 0;
    double scale = 1;
    bool digitsAfter = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t m = 0;
      bool saturated = false;
      for (; m < s.size() && isDigit(s[m]); ++m) {
        // Once a digit no longer fits, later ones are skipped without scaling, which keeps
        // fraction / scale the right ratio.
        if (saturated || fraction > (limit - 1) / 10) {
          saturated = true;
          continue;
        }
        fraction = fraction * 10 + static_cast<std::uint64_t>(s[m] - '0');
        scale *= 10;
      }
      digitsAfter = m > 0;
      s.remove_prefix(m);
    }
    if (!digitsBefore && !digitsAfter) return {nanoseconds(0), invalidDuration(text)};

    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) {
      return {nanoseconds(0), Error::New("missing unit in duration " + Quote(text))};
    }
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    const std::uint64_t perUnit = unitNanoseconds(unit);
    if (perUnit == 0) {
      return {nanoseconds(0),
              Error::New("unknown unit " + Quote(unit) + " in duration " + Quote(text))};
    }

    // Divides instead of multiplying, so the product cannot wrap. For hours the quotient is
    // 2562047, which makes "2562048h" out of range.
    if (whole > limit / perUnit) return {nanoseconds(0), durationOutOfRange(text)};
    whole *= perUnit;
    if (fraction > 0) {
      // For "1.5h" this adds 5 * (3600000000000 / 10) = 1800000000000 to 3600000000000. The cast
      // cuts off parts of a nanosecond, so "0.5ns" gives 0.
      whole += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(perUnit) / scale));
      if (whole > limit) return {nanoseconds(0), durationOutOfRange(text)};
    }
    if (whole > limit - total) return {nanoseconds(0), durationOutOfRange(text)};
    total += whole;
  }
  // A total of 2^63 becomes the smallest value here; without a minus sign the next test refuses
  // it.
  if (negative) return {nanoseconds(static_cast<std::int64_t>(0 - total)), {}};
  if (total > limit - 1) return {nanoseconds(0), durationOutOfRange(text)};
  return {nanoseconds(static_cast<std::int64_t>(total)), {}};
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool negative = n < 0;
  // Negating in unsigned arithmetic also works for the smallest value, whose magnitude has no
  // signed counterpart.
  const std::uint64_t u =
      negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);

  std::string out;
  if (u < 1'000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    out = std::to_string(u / 1'000) + fractionText(u % 1'000, 3) + "\xC2\xB5s";
  } else if (u < 1'000'000'000) {
    out = std::to_string(u / 1'000'000) + fractionText(u % 1'000'000, 6) + "ms";
  } else {
    // Built from the seconds leftwards: 90.5 seconds give "30.5s", then "1m30.5s". 3600 seconds
    // give "1h0m0s", as minutes are written whenever there are hours.
    const std::uint64_t seconds = u / 1'000'000'000;
    out = std::to_string(seconds % 60) + fractionText(u % 1'000'000'000, 9) + "s";
    const std::uint64_t minutes = seconds / 60;
    if (minutes > 0) {
      out = std::to_string(minutes % 60) + "m" + out;
      const std::uint64_t hours = minutes / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace flag
