/*
 * Asks the kernel for a process's argument strings, through sysctl on macOS and through /proc
 * elsewhere, and puts blanks where NUL bytes separated them. Both variants give an empty string
 * when the process cannot be read.
 */
#include "shown_command_line.hpp"

#if defined(__APPLE__)
#include <sys/sysctl.h>

#include <algorithm>
#include <cstring>
#include <vector>
#else
#include <fstream>
#include <iterator>
#include <string>
#endif

namespace test_support {

#if defined(__APPLE__)

// KERN_PROCARGS2 gives argc, the executable's path, padding, then the
// argument strings (and the environment after them).
std::string ShownCommandLine(pid_t pid) {
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, static_cast<int>(pid)};
  int maxSize = 0;
  int maxMib[2] = {CTL_KERN, KERN_ARGMAX};
  std::size_t size = sizeof maxSize;
  if (::sysctl(maxMib, 2, &maxSize, &size, nullptr, 0) != 0 || maxSize <= 0) return "";
  std::vector<char> buf(static_cast<std::size_t>(maxSize));
  size = buf.size();
  if (::sysctl(mib, 3, buf.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) return "";
  int argc = 0;
  std::memcpy(&argc, buf.data(), sizeof argc);
  std::size_t at = sizeof argc;
  while (at < size && buf[at] != '\0') ++at;  // the executable's path
  while (at < size && buf[at] == '\0') ++at;  // its padding
  std::string text;
  // Only argc tells where the arguments end and the environment begins, and the test against size
  // stops the walk at the end of what the kernel filled in.
  for (int i = 0; i < argc && at < size; ++i) {
    const auto end = static_cast<std::size_t>(
        std::find(buf.begin() + static_cast<std::ptrdiff_t>(at), buf.begin() + static_cast<std::ptrdiff_t>(size), '\0') -
        buf.begin());
    if (i > 0) text += ' ';
    text.append(buf.data() + at, end - at);
    at = end + 1;
  }
  return text;
}

#else

std::string ShownCommandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(in), {});
  for (char& c : text) {
    // Each argument ends with a NUL, so "a\0b\0" becomes "a b " here and the loop below trims it
    // to "a b". Empty arguments at the end are trimmed with it.
    if (c == '\0') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

#endif

}  // namespace test_support
