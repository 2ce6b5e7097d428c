/*
 * Builds metrics text by appending to one string, in call order. Each sample goes through series
 * for its name and labels, then adds the value and a line feed; Histogram is made of such samples.
 * Nothing ties samples to a family head, so the caller writes Family first.
 */
#include "metrics/text_format.hpp"

#include <charconv>
#include <cmath>

namespace metrics {

namespace {

// Works byte by byte, so UTF-8 sequences pass through unchanged. Help texts stand outside quotes
// and keep a double quote as it is.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (const char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' && quotes)
      out += "\\\"";
    else
      out += c;
  }
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  appendEscaped(out, value, true);
  return out;
}

std::string FormatValue(double value) {
  // NaN and the infinities are handled first because to_chars would spell them "nan" and "inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[32];
  // Shortest round trip; without an exponent from 1e-4 (a histogram's
  // smallest bound) to 2^53, past which whole numbers stop being exact.
  const double magnitude = std::abs(value);
  // Zero is tested by itself since it lies below 1e-4. So 0.0001 stays "0.0001", while 0.00005
  // becomes "5e-05".
  const auto format = value == 0 || (magnitude >= 1e-4 && magnitude < 9007199254740992.0)
                          ? std::chars_format::fixed
                          : std::chars_format::general;
  const auto end = std::to_chars(buf, buf + sizeof buf, value, format).ptr;
  return std::string(buf, end);
}

void TextWriter::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_.append("# HELP ").append(name).append(" ");
  appendEscaped(text_, help, false);
  text_.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

void TextWriter::series(std::string_view name, std::initializer_list<Label> labels) {
  text_.append(name);
  // Without this return an empty list would still get the closing brace.
  if (labels.size() == 0) return;
  char sep = '{';
  for (const auto& l : labels) {
    text_ += sep;
    text_.append(l.name).append("=\"");
    appendEscaped(text_, l.value, true);
    text_ += '"';
    sep = ',';
  }
  text_ += '}';
}

void TextWriter::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  series(name, labels);
  text_.append(" ").append(FormatValue(value)).append("\n");
}

// Integers bypass FormatValue, so counts above 2^53 keep every digit.
void TextWriter::Sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value) {
  series(name, labels);
  text_.append(" ").append(std::to_string(value)).append("\n");
}

void TextWriter::Sample(std::string_view name, std::initializer_list<Label> labels, std::int64_t value) {
  series(name, labels);
  text_.append(" ").append(std::to_string(value)).append("\n");
}

void TextWriter::Histogram(std::string_view name, std::span<const double> bounds,
                           std::span<const std::uint64_t> cumulative, double sum, std::uint64_t count) {
  const std::string bucket = std::string(name) + "_bucket";
  // Stops at the shorter span, so a length mismatch drops buckets rather than reading past the
  // end.
  for (std::size_t i = 0; i < bounds.size() && i < cumulative.size(); ++i) {
    const std::string le = FormatValue(bounds[i]);
    Sample(bucket, {{"le", le}}, cumulative[i]);
  }
  // Taken from count, so this bucket and "_count" agree. Bounds 0.1 and 1 with cumulative 3 and 5
  // and count 6 give buckets 3, 5 and 6.
  Sample(bucket, {{"le", "+Inf"}}, count);
  Sample(std::string(name) + "_sum", {}, sum);
  Sample(std::string(name) + "_count", {}, count);
}

}  // namespace metrics
