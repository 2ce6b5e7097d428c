/*
 * Stamps diagnostic lines with the local time, pushes them to standard error, and computes and
 * prints the pause between failed accepts. WriteDiagnostic has DiagnosticLine build the whole line
 * before the first byte goes out. No state is kept: the caller passes the previous pause back in.
 */
#include "platform/http_server/diag.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace platform::http_server {

std::string DiagnosticLine(std::time_t now, std::string_view text) {
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(stamp);
  line.append(text);
  // The stamp ends in a space, so back() is valid even for an empty text.
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void WriteDiagnostic(std::string_view text) {
  const std::string line = DiagnosticLine(std::time(nullptr), text);
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere else to report it
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  if (previous <= milliseconds(0)) return milliseconds(5);
  // 5, 10, 20 and so on to 640 ms; 1280 is then cut to 1000.
  return std::min(previous * 2, milliseconds(1000));
}

std::string FormatDelay(std::chrono::milliseconds delay) {
  const auto ms = delay.count();
  // Only whole seconds are shortened: 1000 gives "1s", 1500 stays "1500ms".
  if (ms != 0 && ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace platform::http_server
