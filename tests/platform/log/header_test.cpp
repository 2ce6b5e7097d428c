/*
 * Checks the text of a log line in two steps: FormatHeader builds the part up to "] ", and
 * FormatLine joins a header and a message and ends the line.
 */
#include "platform/log/header.hpp"

#include <gtest/gtest.h>

namespace platform::log {
namespace {

// The year is left out and the file loses its directories. The pid is right-aligned in seven
// columns after a space, so 4242 has four spaces before it and 1234567 has one.
TEST(FormatHeader, LaysOutSeverityLocalTimePidAndCaller) {
  const struct {
    Severity severity;
    Timestamp when;
    int pid;
    const char* file;
    std::uint_least32_t line;
    const char* want;
  } cases[] = {
      {Severity::Error,
       {2024, 12, 17, 9, 3, 7, 123},
       4242,
       "/src/app/slp_main.cpp",
       88,
       "E1217 09:03:07.000123    4242 slp_main.cpp:88] "},
      {Severity::Info,
       {2024, 1, 2, 3, 4, 5, 6},
       1,
       "a.cpp",
       7,
       "I0102 03:04:05.000006       1 a.cpp:7] "},
      {Severity::Warning,
       {1999, 10, 31, 23, 59, 59, 999999},
       1234567,
       "d/e/f.hpp",
       12345,
       "W1031 23:59:59.999999 1234567 f.hpp:12345] "},
      // A pid wider than its column is written whole.
      {Severity::Fatal,
       {2000, 1, 1, 0, 0, 0, 0},
       123456789,
       "x.cpp",
       1,
       "F0101 00:00:00.000000 123456789 x.cpp:1] "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatHeader(c.severity, c.when, c.pid, c.file, c.line), c.want);
  }
}

// A message that already ends in a line feed gets no second one, and its own line feeds are kept,
// even two at the end.
TEST(FormatLine, EndsWithExactlyOneAddedLineFeedAtMost) {
  const struct {
    const char* message;
    const char* want;
  } cases[] = {
      {"text", "H] text\n"},
      {"text\n", "H] text\n"},
      {"", "H] \n"},
      {"two\nlines", "H] two\nlines\n"},
      {"blank after\n\n", "H] blank after\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(FormatLine("H] ", c.message), c.want);
  }
}

}  // namespace
}  // namespace platform::log
