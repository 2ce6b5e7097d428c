// The four lines every log file begins with, so that a file read on its own
// still says when, where and by what it was written.
#pragma once

#include <string>
#include <string_view>

#include "platform/log/timestamp.hpp"

namespace platform::log {

// "Log file created at: ...", "Running on machine: ...", "Binary: Built with
// ..." and "Log line format: ...", each ended by a line feed.
std::string LogFileHeader(const Timestamp& created, std::string_view host);

// What this binary was built with and for, e.g. "gcc 12.2.0 for linux/amd64".
std::string BuildDescription();

}  // namespace platform::log
