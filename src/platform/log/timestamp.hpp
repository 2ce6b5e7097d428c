// A moment broken down in local time, down to the microsecond, as it appears
// in line headers, log file names and their first lines.
#pragma once

#include <chrono>

namespace platform::log {

struct Timestamp {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;  // 0..999999
};

// `when` in the local time zone.
Timestamp LocalTimestamp(std::chrono::system_clock::time_point when);

}  // namespace platform::log
