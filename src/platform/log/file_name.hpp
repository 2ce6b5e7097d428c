// Names of log files and of the links that lead to the newest one of each
// severity. Names carry program, host, user, creation time and process id so
// that logs of many runs can share one directory.
#pragma once

#include <string>
#include <string_view>

#include "platform/log/log.hpp"
#include "platform/log/timestamp.hpp"

namespace platform::log {

// "<program>.<host>.<user>.log.<SEVERITY>.<yyyymmdd>-<hhmmss>.<pid>", with
// every backslash of `user` (a Windows-style "DOMAIN\name") made "_".
std::string LogFileName(std::string_view program, std::string_view host, std::string_view user,
                        Severity severity, const Timestamp& created, int pid);

// "<program>.<SEVERITY>".
std::string LinkName(std::string_view program, Severity severity);

}  // namespace platform::log
