/*
 * Splits a time point into whole seconds, which localtime_r breaks down, and the microseconds left
 * over.
 */
#include "platform/log/timestamp.hpp"

#include <ctime>

namespace platform::log {

Timestamp LocalTimestamp(std::chrono::system_clock::time_point when) {
  using std::chrono::duration_cast;
  using std::chrono::floor;
  using std::chrono::microseconds;
  using std::chrono::seconds;

  // floor, not truncation, so moments before the epoch keep 0 <= micros.
  const auto whole = floor<seconds>(when);
  const std::time_t t = std::chrono::system_clock::to_time_t(whole);
  std::tm local{};
  localtime_r(&t, &local);

  Timestamp stamp;
  // tm counts years from 1900 and months from 0.
  stamp.year = local.tm_year + 1900;
  stamp.month = local.tm_mon + 1;
  stamp.day = local.tm_mday;
  stamp.hour = local.tm_hour;
  stamp.minute = local.tm_min;
  stamp.second = local.tm_sec;
  // For 0.25 s before the epoch, whole is -1 s and the remainder 750000.
  stamp.microsecond = static_cast<int>(duration_cast<microseconds>(when - whole).count());
  return stamp;
}

}  // namespace platform::log
