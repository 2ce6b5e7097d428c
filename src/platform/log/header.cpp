/*
 * Builds a log line in two steps: a header from the severity, time, pid and call site, then the
 * message joined to it with a closing line feed.
 */
#include "platform/log/header.hpp"

#include <cstdio>

#include "platform/log/severity.hpp"

namespace platform::log {

std::string FormatHeader(Severity severity, const Timestamp& when, int pid,
                         std::string_view sourceFile, std::uint_least32_t sourceLine) {
  if (const auto slash = sourceFile.rfind('/'); slash != std::string_view::npos) {
    sourceFile.remove_prefix(slash + 1);
  }
  // Sized for the widest ints so that nothing is ever cut.
  char stamp[96];
  // Fixed widths keep the columns aligned: microsecond 5 prints as 000005, and pid 42 is padded
  // with five spaces.
  const int n = std::snprintf(stamp, sizeof stamp, "%c%02d%02d %02d:%02d:%02d.%06d %7d ",
                              SeverityLetter(severity), when.month, when.day, when.hour,
                              when.minute, when.second, when.microsecond, pid);
  std::string header(stamp, static_cast<std::size_t>(n));
  header += sourceFile;
  header += ':';
  header += std::to_string(sourceLine);
  header += "] ";
  return header;
}

std::string FormatLine(std::string_view header, std::string_view message) {
  std::string line;
  line.reserve(header.size() + message.size() + 1);
  line += header;
  line += message;
  // The empty test comes first because back() on an empty view is undefined; an empty message
  // still ends its line.
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

}  // namespace platform::log
