// The built-in option kinds: what each accepts, what it stores when it
// refuses, and its text form.
#include "utils/flag/values.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "platform/fmt/fmt.hpp"
#include "utils/flag/convert.hpp"

namespace flag {
namespace {

using std::chrono::nanoseconds;
using ::testing::HasSubstr;

// What a Set call must report. The duration table carries expected error text instead, because its
// refusals come in more kinds than these.
enum class Outcome { Ok, Syntax, Range };

// A refused text is named, quoted, in the error, with the reason.
void expectOutcome(const platform::errors::Error& err, std::string_view in, Outcome outcome) {
  switch (outcome) {
    case Outcome::Ok:
      EXPECT_FALSE(err) << err.Text();
      return;
    case Outcome::Syntax:
      // ASSERT, because the error's text is read next. A failure leaves only this helper, so the
      // calling test still goes on to check the stored value.
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Text(), HasSubstr(platform::fmt::Quote(in)));
      EXPECT_THAT(err.Text(), HasSubstr("invalid syntax"));
      return;
    case Outcome::Range:
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Text(), HasSubstr(platform::fmt::Quote(in)));
      EXPECT_THAT(err.Text(), HasSubstr("value out of range"));
      return;
  }
}

// The integer tables expect an out-of-range text to store the limit it passed, so these serve both
// as the largest accepted values and as results of refusals.
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kMaxUint = std::numeric_limits<std::uint64_t>::max();

// Case matters: "true", "True" and "TRUE" are accepted, but "tRUE" is a syntax error. A refused
// text stores false.
TEST(BoolValue, SetTable) {
  struct Case {
    std::string_view in;
    bool want;
    Outcome outcome;
  };
  const Case cases[] = {
      {"1", true, Outcome::Ok},         {"t", true, Outcome::Ok},
      {"T", true, Outcome::Ok},         {"TRUE", true, Outcome::Ok},
      {"true", true, Outcome::Ok},      {"True", true, Outcome::Ok},
      {"0", false, Outcome::Ok},        {"f", false, Outcome::Ok},
      {"F", false, Outcome::Ok},        {"FALSE", false, Outcome::Ok},
      {"false", false, Outcome::Ok},    {"False", false, Outcome::Ok},
      {"tRUE", false, Outcome::Syntax}, {"yes", false, Outcome::Syntax},
      {"", false, Outcome::Syntax},     {" true", false, Outcome::Syntax},
      {"2", false, Outcome::Syntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    bool target = !c.want;  // so that a refused text must overwrite a true
    boolValue v(target);
    expectOutcome(v.Set(c.in), c.in, c.outcome);
    EXPECT_EQ(target, c.want);
    EXPECT_EQ(v.Get(), c.want);
    EXPECT_EQ(v.String(), c.want ? "true" : "false");
    EXPECT_TRUE(v.IsBoolFlag());
  }
}

// The prefix picks the base: "0x1F" is 16 + 15 = 31, "0b101" is 4 + 1 = 5, and both "017" and
// "0o17" are 8 + 7 = 15. That is why "08" is refused, as 8 is no octal digit. An underscore may
// stand between digits or right after a prefix, but not first, last or doubled.
TEST(IntValue, SetTable) {
  struct Case {
    std::string_view in;
    std::int64_t want;
    Outcome outcome;
  };
  // The two refusals store different things. Bad syntax leaves 0, while a well-formed number
  // beyond the range leaves the nearer limit: 9223372036854775808 is one above the maximum and
  // stores the maximum, and -9223372036854775809 stores the minimum.
  const Case cases[] = {
      {"0", 0, Outcome::Ok},
      {"42", 42, Outcome::Ok},
      {"-42", -42, Outcome::Ok},
      {"+7", 7, Outcome::Ok},
      {"0x1F", 31, Outcome::Ok},
      {"0X1f", 31, Outcome::Ok},
      {"-0x1F", -31, Outcome::Ok},
      {"0b101", 5, Outcome::Ok},
      {"0B101", 5, Outcome::Ok},
      {"017", 15, Outcome::Ok},
      {"0o17", 15, Outcome::Ok},
      {"0O17", 15, Outcome::Ok},
      {"1_000", 1000, Outcome::Ok},
      {"0x_1F", 31, Outcome::Ok},
      {"0_17", 15, Outcome::Ok},
      {"9223372036854775807", kMaxInt, Outcome::Ok},
      {"-9223372036854775808", kMinInt, Outcome::Ok},
      {"1__000", 0, Outcome::Syntax},
      {"_1", 0, Outcome::Syntax},
      {"1_", 0, Outcome::Syntax},
      {"0x_", 0, Outcome::Syntax},
      {"", 0, Outcome::Syntax},
      {"-", 0, Outcome::Syntax},
      {"+-1", 0, Outcome::Syntax},
      {"08", 0, Outcome::Syntax},
      {"0b2", 0, Outcome::Syntax},
      {"0x", 0, Outcome::Syntax},
      {"0xG", 0, Outcome::Syntax},
      {"1e3", 0, Outcome::Syntax},
      {" 1", 0, Outcome::Syntax},
      {"1.0", 0, Outcome::Syntax},
      {"9223372036854775808", kMaxInt, Outcome::Range},
      {"-9223372036854775809", kMinInt, Outcome::Range},
      {"0x8000000000000000", kMaxInt, Outcome::Range},
      {"-99999999999999999999999", kMinInt, Outcome::Range},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // No row expects 123, so a Set that leaves the target alone fails in each of them.
    std::int64_t target = 123;
    intValue v(target);
    expectOutcome(v.Set(c.in), c.in, c.outcome);
    EXPECT_EQ(target, c.want);
    EXPECT_EQ(v.Get(), c.want);
    EXPECT_EQ(v.String(), std::to_string(c.want));
  }
}

// Unlike the signed kind, this one takes no sign at all: "+7" is as much a syntax error as "-1",
// and both store 0 and not a limit.
TEST(UintValue, SetTable) {
  struct Case {
    std::string_view in;
    std::uint64_t want;
    Outcome outcome;
  };
  // The last row is 2 to the power 64, one more than the maximum, written with underscores to
  // check that separators don't disturb overflow detection.
  const Case cases[] = {
      {"0", 0, Outcome::Ok},
      {"0x1F", 31, Outcome::Ok},
      {"0b101", 5, Outcome::Ok},
      {"017", 15, Outcome::Ok},
      {"1_000", 1000, Outcome::Ok},
      {"18446744073709551615", kMaxUint, Outcome::Ok},
      {"+7", 0, Outcome::Syntax},
      {"-1", 0, Outcome::Syntax},
      {"_1", 0, Outcome::Syntax},
      {"", 0, Outcome::Syntax},
      {"18446744073709551616", kMaxUint, Outcome::Range},
      {"0x1_0000_0000_0000_0000", kMaxUint, Outcome::Range},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::uint64_t target = 123;
    uintValue v(target);
    expectOutcome(v.Set(c.in), c.in, c.outcome);
    EXPECT_EQ(target, c.want);
    EXPECT_EQ(v.String(), std::to_string(c.want));
  }
}

// Hexadecimal texts may carry a power-of-two exponent: "0x1.8p1" is 1.5 * 2 = 3 and "0x1p-2" is 1
// / 4 = 0.25. The text column pins where String() turns to exponent form: 100000 and 0.0001 stay
// plain, 1e6 and 0.00001 do not.
TEST(Float64Value, SetTable) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string_view in;
    double want;
    std::string_view text;  // String() afterwards
    Outcome outcome;
  };
  // Too large and too small are treated differently: "1e400" stores infinity and is a range error,
  // while "1e-400" is accepted as 0. Infinity may have a sign, but "-nan" is a syntax error.
  const Case cases[] = {
      {"1.5", 1.5, "1.5", Outcome::Ok},
      {"-2", -2, "-2", Outcome::Ok},
      {"+3", 3, "3", Outcome::Ok},
      {"1e6", 1e6, "1e+06", Outcome::Ok},
      {"100000", 100000, "100000", Outcome::Ok},
      {"0.0001", 0.0001, "0.0001", Outcome::Ok},
      {"0.00001", 0.00001, "1e-05", Outcome::Ok},
      {"1E+3", 1000, "1000", Outcome::Ok},
      {".5", 0.5, "0.5", Outcome::Ok},
      {"5.", 5, "5", Outcome::Ok},
      {"1_000.5", 1000.5, "1000.5", Outcome::Ok},
      {"1e1_0", 1e10, "1e+10", Outcome::Ok},
      {"0x1p-2", 0.25, "0.25", Outcome::Ok},
      {"0x1.8p1", 3, "3", Outcome::Ok},
      {"-0X_1P4", -16, "-16", Outcome::Ok},
      {"0x1F", 31, "31", Outcome::Ok},
      {"inf", inf, "+Inf", Outcome::Ok},
      {"+INF", inf, "+Inf", Outcome::Ok},
      {"-Infinity", -inf, "-Inf", Outcome::Ok},
      {"nan", nan, "NaN", Outcome::Ok},
      {"NaN", nan, "NaN", Outcome::Ok},
      {"1e-400", 0, "0", Outcome::Ok},
      {"1e400", inf, "+Inf", Outcome::Range},
      {"-1e400", -inf, "-Inf", Outcome::Range},
      {"0x1p2000", inf, "+Inf", Outcome::Range},
      {"", 0, "0", Outcome::Syntax},
      {".", 0, "0", Outcome::Syntax},
      {"1e", 0, "0", Outcome::Syntax},
      {"1e+", 0, "0", Outcome::Syntax},
      {"0x", 0, "0", Outcome::Syntax},
      {"0x1p", 0, "0", Outcome::Syntax},
      {"1_", 0, "0", Outcome::Syntax},
      {"_1", 0, "0", Outcome::Syntax},
      {"1__0", 0, "0", Outcome::Syntax},
      {"1_.5", 0, "0", Outcome::Syntax},
      {"1.5x", 0, "0", Outcome::Syntax},
      {"infinit", 0, "0", Outcome::Syntax},
      {"-nan", 0, "0", Outcome::Syntax},
      {" 1", 0, "0", Outcome::Syntax},
      {"1,5", 0, "0", Outcome::Syntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    double target = 123;
    float64Value v(target);
    expectOutcome(v.Set(c.in), c.in, c.outcome);
    // NaN is unequal even to itself, so EXPECT_EQ would fail on a correct result.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(target));
    } else {
      // An exact comparison with no tolerance: the parsed number must be the very double that the
      // literal in the table gives.
      EXPECT_EQ(target, c.want);
    }
    EXPECT_EQ(v.String(), c.text);
  }
}

// A text is a run of numbers with units that are added up, so "1h0.5m" is one hour and 30 seconds.
// String() gives one form for equal durations: "90m" and "5400s" both come back as "1h30m0s". Both
// Unicode characters for micro are read, U+00B5 and U+03BC, but the first is the one written.
TEST(DurationValue, SetTable) {
  using namespace std::chrono_literals;
  struct Case {
    std::string_view in;
    nanoseconds want;
    std::string_view text;   // String() afterwards
    std::string_view error;  // part of the error text; empty when accepted
  };
  // The largest count of nanoseconds is 2562047h47m16.854775807s, so "2562047h48m" is already out
  // of range. The minimum is accepted although its magnitude is one more than the maximum. A range
  // error stores 0 here, not a limit as the integer kinds do. Zero may go without a unit, "30" may
  // not, and a sign is accepted only in front.
  const Case cases[] = {
      {"1h30m", 90min, "1h30m0s", ""},
      {"90m", 90min, "1h30m0s", ""},
      {"5400s", 90min, "1h30m0s", ""},
      {"1h", 1h, "1h0m0s", ""},
      {"1m30s", 90s, "1m30s", ""},
      {"61s", 61s, "1m1s", ""},
      {"2.5s", 2500ms, "2.5s", ""},
      {"+5s", 5s, "5s", ""},
      {"1.5ms", 1500us, "1.5ms", ""},
      {"800\u00B5s", 800us, "800\u00B5s", ""},
      {"800\u03BCs", 800us, "800\u00B5s", ""},
      {"800us", 800us, "800\u00B5s", ""},
      {"1500ns", 1500ns, "1.5\u00B5s", ""},
      {"100ns", 100ns, "100ns", ""},
      {"999999999ns", 999999999ns, "999.999999ms", ""},
      {"1.000000001s", 1000000001ns, "1.000000001s", ""},
      {"-1.5h", -90min, "-1h30m0s", ""},
      {"-1ns", -1ns, "-1ns", ""},
      {"0", 0ns, "0s", ""},
      {"-0", 0ns, "0s", ""},
      {"0s", 0ns, "0s", ""},
      {".5s", 500ms, "500ms", ""},
      {"5.s", 5s, "5s", ""},
      {"1h0.5m", 1h + 30s, "1h0m30s", ""},
      {"9223372036854775807ns", nanoseconds::max(), "2562047h47m16.854775807s", ""},
      {"-9223372036854775808ns", nanoseconds::min(), "-2562047h47m16.854775808s", ""},
      {"30", 0ns, "0s", "missing unit"},
      {"1.5", 0ns, "0s", "missing unit"},
      {"1H", 0ns, "0s", "unknown unit \"H\""},
      {"1sec", 0ns, "0s", "unknown unit \"sec\""},
      {"1\u00B5", 0ns, "0s", "unknown unit"},
      {"", 0ns, "0s", "invalid duration"},
      {".", 0ns, "0s", "invalid duration"},
      {".s", 0ns, "0s", "invalid duration"},
      {"-", 0ns, "0s", "invalid duration"},
      {"s", 0ns, "0s", "invalid duration"},
      {"1s-1s", 0ns, "0s", "unknown unit"},
      {"9223372036854775808ns", 0ns, "0s", "out of range"},
      {"2562048h", 0ns, "0s", "out of range"},
      {"2562047h48m", 0ns, "0s", "out of range"},
      {"99999999999999999999s", 0ns, "0s", "out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // A value that no row expects, so a refused text must visibly reset it to zero.
    nanoseconds target = 7s;
    durationValue v(target);
    const auto err = v.Set(c.in);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      // This ASSERT stands in the test body, so a failure ends the whole test and the later rows
      // are not run.
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Text(), HasSubstr(c.error));
      // The error quotes the complete text, even where the fault lies in one unit of it.
      EXPECT_THAT(err.Text(), HasSubstr(platform::fmt::Quote(c.in)));
    }
    EXPECT_EQ(target, c.want);
    EXPECT_EQ(v.String(), c.text);
  }
}

// The empty text comes first and must replace "before". Neighbouring inputs differ, so a Set that
// did nothing would fail on each. The last one holds a byte that is not valid UTF-8 and a newline,
// which must survive as they are.
TEST(StringValue, TakesAnyTextUnchanged) {
  std::string target = "before";
  stringValue v(target);
  for (std::string_view in : {"", "0", "-x", "a=b", "\xff\n"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(v.Set(in));
    EXPECT_EQ(target, in);
    EXPECT_EQ(v.String(), in);
  }
}

}  // namespace
}  // namespace flag
