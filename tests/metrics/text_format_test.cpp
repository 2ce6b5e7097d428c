#include "metrics/text_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using metrics::TextWriter;

TEST(TextFormatTest, LabelValuesAreEscaped) {
  struct Case {
    std::string_view value, escaped;
  } cases[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(metrics::EscapeLabelValue(c.value), c.escaped);
    TextWriter w;
    w.Sample("m", {{"l", c.value}}, std::uint64_t{1});
    EXPECT_EQ(w.Text(), "m{l=\"" + std::string(c.escaped) + "\"} 1\n");
  }
}

TEST(TextFormatTest, HelpKeepsQuotesButEscapesBackslashAndNewline) {
  TextWriter w;
  w.Family("m_total", "counter", "say \"hi\"\\\nbye");
  EXPECT_EQ(w.Text(), "# HELP m_total say \"hi\"\\\\\\nbye\n# TYPE m_total counter\n");
}

TEST(TextFormatTest, SamplesWithAndWithoutLabels) {
  TextWriter w;
  w.Sample("a", {}, std::int64_t{-3});
  w.Sample("b", {{"method", "GET"}, {"code", "200"}}, std::uint64_t{18446744073709551615u});
  w.Sample("c", {}, 0.5);
  EXPECT_EQ(w.Text(), "a -3\nb{method=\"GET\",code=\"200\"} 18446744073709551615\nc 0.5\n");
}

TEST(TextFormatTest, Values) {
  struct Case {
    double value;
    std::string_view text;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {0.0001, "0.0001"},
      {0.00025, "0.00025"},
      {2.5, "2.5"},
      {1799119374.6127467, "1799119374.6127467"},
      {1e-7, "1e-07"},
      {1e20, "1e+20"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(metrics::FormatValue(c.value), c.text);
  }
}

TEST(TextFormatTest, HistogramHasCumulativeBucketsInfSumAndCount) {
  TextWriter w;
  const double bounds[] = {0.1, 1, 2.5};
  const std::uint64_t cumulative[] = {1, 3, 3};
  w.Histogram("d_seconds", bounds, cumulative, 4.25, 5);
  EXPECT_EQ(w.Text(),
            "d_seconds_bucket{le=\"0.1\"} 1\n"
            "d_seconds_bucket{le=\"1\"} 3\n"
            "d_seconds_bucket{le=\"2.5\"} 3\n"
            "d_seconds_bucket{le=\"+Inf\"} 5\n"
            "d_seconds_sum 4.25\n"
            "d_seconds_count 5\n");
}

}  // namespace
