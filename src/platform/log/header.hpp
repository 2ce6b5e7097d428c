// The text of one line: "Lmmdd hh:mm:ss.uuuuuu ppppppp file:line] message\n".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/log/log.hpp"
#include "platform/log/timestamp.hpp"

namespace platform::log {

// The header that starts every line, up to and including "] ". `sourceFile`
// may be a path: only its base name is kept.
std::string FormatHeader(Severity severity, const Timestamp& when, int pid,
                         std::string_view sourceFile, std::uint_least32_t sourceLine);

// `header` and `message`, ended by a line feed unless the message has one.
std::string FormatLine(std::string_view header, std::string_view message);

}  // namespace platform::log
