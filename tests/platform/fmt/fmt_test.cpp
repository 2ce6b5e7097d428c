/*
 * Pins down the exact text that the formatting functions return, with one table of inputs and
 * expected strings per function. Sprintf is checked for verbs, widths and mismatched arguments,
 * Quote for its escapes, and FormatFloat for its choice of notation.
 */
#include "platform/fmt/fmt.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace platform::fmt {
namespace {

// Mismatched arguments show up inside the result instead of failing the call. Width counts the
// sign, and zeros go after it, so -5 under %03d is -05.
TEST(FormatTest, Verbs) {
  const errors::Error err = errors::New("boom");
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s=%d", "a", 42), "a=42"},
      {Sprintf("%v|%v|%v", err, true, std::uint64_t{7}), "boom|true|7"},
      {Sprintf("%q", "a\"b\\c\n\x01\x7f"), R"("a\"b\\c\n\x01\x7f")"},
      {Sprintf("%7d|%-4s|%04d|%03d", 4242, "ab", 7, -5), "   4242|ab  |0007|-05"},
      {Sprintf("100%% %s"), "100% %!s(MISSING)"},
      {Sprintf("%s", "a", 1), "a%!(EXTRA 1)"},
      {Sprintf("%d", "text"), "%!d(text)"},
      {Sprintf("%v", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(QuoteTest, EscapesWhatDoesNotPrint) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"héllo, 世界 😀", "\"héllo, 世界 😀\""},
      {"\t\r\a\b\f\v", R"("\t\r\a\b\f\v")"},
      {"\xff", R"("\xff")"},                // invalid byte
      {"\xe2\x82", R"("\xe2\x82")"},        // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},        // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc2\x85", R"("\u0085")"},          // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Decimal exponents from -4 to 5 are written plainly and the table's others in e-notation, so
// 123456 stays and 1234567 becomes 1.234567e+06. Comparing text also tells -0 from 0 and lets NaN
// match.
TEST(FormatFloatTest, ShortestRoundTrip) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {100000, "100000"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e100, "1e+100"},
      {-2.5e-7, "-2.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.in), c.want);
  }
}

}  // namespace
}  // namespace platform::fmt
