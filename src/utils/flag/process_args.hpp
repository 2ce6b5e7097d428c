// The argument vector the process was started with.
#pragma once

#include <span>

namespace flag {

// The process's own argv array, program path first; empty when the process
// was started without arguments. The memory is the process's, so a program
// may overwrite an argument in place (for instance to hide a secret).
std::span<char*> ProcessArgv();

}  // namespace flag
