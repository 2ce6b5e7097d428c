// Overwrites the value of a secret option in the process's own argument
// vector, so that other users cannot read it from the process list.
#pragma once

#include <span>
#include <string_view>

namespace flag {

// For every occurrence of option `name` in `argv` (after the program path,
// before a "--" terminator) in the forms -name=value, --name=value and
// -name value, replaces each byte of the value with '*' in place.
void HideArgumentValue(std::span<char*> argv, std::string_view name);

}  // namespace flag
