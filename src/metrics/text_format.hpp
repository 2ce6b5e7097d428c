// A writer of the Prometheus text exposition format (version 0.0.4): family
// heads, samples with labels, histograms. Pure: it only appends to a string.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace metrics {

// The media type of what TextWriter writes.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

struct Label {
  std::string_view name;
  std::string_view value;
};

// Names are the caller's constants and are written as they are; label values
// and help texts are escaped.
class TextWriter {
 public:
  // "# HELP <name> <help>" and "# TYPE <name> <type>"; type is "counter",
  // "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);

  // "<name>{<labels>} <value>"; no braces without labels.
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, std::int64_t value);

  // One histogram series without labels: "<name>_bucket{le="<bound>"}" for
  // each of `bounds` (ascending) with its cumulative count, the "+Inf"
  // bucket holding `count`, then "<name>_sum" and "<name>_count".
  // `cumulative` has one entry per bound.
  void Histogram(std::string_view name, std::span<const double> bounds,
                 std::span<const std::uint64_t> cumulative, double sum, std::uint64_t count);

  const std::string& Text() const { return text_; }

 private:
  void series(std::string_view name, std::initializer_list<Label> labels);
  std::string text_;
};

// A label value as it stands between the quotes: backslash, double quote
// and line feed escaped.
std::string EscapeLabelValue(std::string_view value);

// A sample value: integers without a fraction or exponent, others in the
// shortest form that reads back the same, "+Inf", "-Inf" and "NaN".
std::string FormatValue(double value);

}  // namespace metrics
