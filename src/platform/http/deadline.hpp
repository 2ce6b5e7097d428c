// The point in time by which a client call must be over.
#pragma once

#include <chrono>
#include <string_view>

namespace platform::http {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// The deadline `limit` from now; kNoDeadline for 0 or less, and for limits
// too far away to be told from none.
inline Deadline DeadlineAfter(std::chrono::nanoseconds limit) {
  if (limit <= std::chrono::nanoseconds::zero()) return kNoDeadline;
  const Deadline now = std::chrono::steady_clock::now();
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(kNoDeadline - now);
  if (limit >= left) return kNoDeadline;
  return now + std::chrono::duration_cast<Deadline::duration>(limit);
}

// What a call says when its deadline passes: before the response head was
// handed back, and while its body was being read.
inline constexpr std::string_view kTimeoutAwaitingHeaders =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
inline constexpr std::string_view kTimeoutReadingBody =
    "context deadline exceeded (Client.Timeout exceeded while reading body)";

}  // namespace platform::http
