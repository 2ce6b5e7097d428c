// Names and letters of the severities, and their count for per-severity tables.
#pragma once

#include <string_view>

#include "platform/log/log.hpp"

namespace platform::log {

inline constexpr int kSeverityCount = 4;

// "INFO", "WARNING", "ERROR", "FATAL".
std::string_view SeverityName(Severity severity);

// 'I', 'W', 'E', 'F': the first character of every line.
char SeverityLetter(Severity severity);

}  // namespace platform::log
