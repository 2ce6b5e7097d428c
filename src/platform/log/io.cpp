/*
 * Pushes bytes through write(2) until none are left or an error stops it, and turns errno values
 * into readable text.
 */
#include "platform/log/io.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform::log {

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A zero-byte write of a non-empty buffer would spin forever.
    if (n == 0) return EIO;
    // After a partial write, say 100 of 300 bytes, the next round sends the remaining 200.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string SystemErrorText(std::string_view operation, std::string_view path, int errnum) {
  std::string text(operation);
  text += ' ';
  text += path;
  text += ": ";
  text += std::system_category().message(errnum);
  return text;
}

}  // namespace platform::log
