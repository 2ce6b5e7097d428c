// Raw descriptor output for the logger: no stdio, so that a line reaches its
// descriptor in one write(2) and nothing lingers in a library buffer.
#pragma once

#include <string>
#include <string_view>

namespace platform::log {

// Writes all of `data` to `fd`, repeating only after a partial or interrupted
// write. Returns 0 or the errno of the write that failed.
int WriteAll(int fd, std::string_view data);

// "<operation> <path>: <reason of errno>", e.g. "open /tmp/x: Permission denied".
std::string SystemErrorText(std::string_view operation, std::string_view path, int errnum);

}  // namespace platform::log
