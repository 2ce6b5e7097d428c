// The command line that the system shows for a process, as ps does: what
// a program that hides an argument in place must have overwritten.
#pragma once

#include <sys/types.h>

#include <string>

namespace test_support {

// The arguments of process `pid` as the system reads them from the
// process's memory now, joined by blanks; empty when they cannot be read.
std::string ShownCommandLine(pid_t pid);

}  // namespace test_support
