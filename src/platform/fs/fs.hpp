// Reading whole files, with errors that name the operation and the path.
#pragma once

#include <string>

#include "platform/errors/errors.hpp"

namespace platform::fs {

// The whole content of the file at `path`. Errors read
// "open <path>: no such file or directory" (the system's reason in lower case).
errors::Result<std::string> ReadFile(const std::string& path);

}  // namespace platform::fs
