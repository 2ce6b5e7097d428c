// What the process-wide logger learns from the machine and the process. Each
// falls back to a fixed word rather than fail: logging must start regardless.
#pragma once

#include <string>

namespace platform::log {

// The base name the program was started by; "unknown" when there is none.
std::string ProgramName();

// The host name up to its first "."; "unknownhost" when it cannot be had.
std::string HostName();

// The effective user's name, else $USER; "unknownuser" when neither is known.
std::string UserName();

// $TMPDIR, or "/tmp" when it is empty or unset.
std::string TempDirectory();

}  // namespace platform::log
