#include "utils/flag/hide_value.hpp"

#include <cstring>

namespace flag {
namespace {

void mask(char* text) {
  for (char* p = text; *p != '\0'; ++p) *p = '*';
}

}  // namespace

void HideArgumentValue(std::span<char*> argv, std::string_view name) {
  for (std::size_t i = 1; i < argv.size() && argv[i] != nullptr; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") return;
    if (arg.size() < 2 || arg[0] != '-') continue;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (arg == name) {
      // The next argument is the value, whatever it looks like.
      if (i + 1 < argv.size() && argv[i + 1] != nullptr) mask(argv[++i]);
    } else if (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
               arg[name.size()] == '=') {
      mask(argv[i] + (arg.data() - argv[i]) + name.size() + 1);
    }
  }
}

}  // namespace flag
