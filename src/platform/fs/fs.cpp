/*
 * Reads a whole file into a string with plain system calls, gathering it in chunks until read
 * gives 0, and turns a failed open or read into an error through fileError.
 */
#include "platform/fs/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/fmt/fmt.hpp"

namespace platform::fs {
namespace {

// "<op> <path>: <reason>", the reason in lower case as system errors are
// written elsewhere in our messages.
errors::Error fileError(const char* op, const std::string& path, int code) {
  std::string reason = std::strerror(code);
  if (!reason.empty()) {
    // tolower is undefined for negative values, hence the cast to unsigned char first.
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return fmt::Errorf("%s %s: %s", op, path, reason);
}

}  // namespace

errors::Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fileError("open", path, errno);
  std::string contents;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      contents.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      // An interrupted read (EINTR) matches no branch here and is simply tried again.
      break;
    } else if (errno != EINTR) {
      // Saved first, because close may overwrite errno.
      const int code = errno;
      ::close(fd);
      return fileError("read", path, code);
    }
  }
  ::close(fd);
  return contents;
}

}  // namespace platform::fs
