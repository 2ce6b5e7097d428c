// The server's own diagnostics: written straight to standard error with a
// local date and time, outside the levelled logger.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace platform::http_server {

// "2006/01/02 15:04:05 " (local time of `now`), `text` and a line feed.
std::string DiagnosticLine(std::time_t now, std::string_view text);

// Writes DiagnosticLine(now, text) to standard error in one write, so that
// it never interleaves with other lines.
void WriteDiagnostic(std::string_view text);

// The pause after a failed accept that followed a pause of `previous`
// (zero after a success): 5 ms, then doubling up to 1 s.
std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous);

// A pause as written in the diagnostic: "5ms", "640ms", "1s".
std::string FormatDelay(std::chrono::milliseconds delay);

}  // namespace platform::http_server
