/*
 * Turns an environment variable into a Unix socket address and sends the caller's text there, on a
 * socket opened and closed within the call; outside Linux it just reports success.
 */
#include "platform/service/notify.hpp"

#include <cstddef>
#include <cstdlib>
#include <string>

#if defined(__linux__)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include "platform/fmt/fmt.hpp"

namespace platform::service {

#if defined(__linux__)

errors::Error NotifyServiceManager(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return {};
  const std::string where(path);
  if (where[0] != '/' && where[0] != '@')
    return fmt::Errorf("NOTIFY_SOCKET %q: not a socket path", where);
  // Zeroed because the copy below brings no terminator for a filesystem path.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // At least one byte stays free for that terminator.
  if (where.size() >= sizeof address.sun_path)
    return fmt::Errorf("NOTIFY_SOCKET %q: path too long", where);
  std::memcpy(address.sun_path, where.data(), where.size());
  // "@name" is the abstract name "\0name", which takes no terminator.
  if (where[0] == '@') address.sun_path[0] = '\0';
  // "/ab" counts 4 bytes of path, "@ab" only 3: in an abstract name a trailing zero would count as
  // part of the name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size() +
                                             (where[0] == '@' ? 0 : 1));

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fmt::Errorf("NOTIFY_SOCKET: socket: %s", std::strerror(errno));
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  // Saved first, since close may overwrite errno.
  const int sendError = errno;
  ::close(fd);
  if (sent < 0) return fmt::Errorf("NOTIFY_SOCKET %q: send: %s", where, std::strerror(sendError));
  return {};
}

#else

errors::Error NotifyServiceManager(std::string_view) { return {}; }

#endif

}  // namespace platform::service
