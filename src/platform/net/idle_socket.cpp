#include "platform/net/idle_socket.hpp"

#include <poll.h>

#if !defined(__linux__)
#include <sys/socket.h>

#include <cerrno>
#endif

namespace platform::net {
namespace {
constexpr IdleState kClosed{true, false};
}  // namespace

#if defined(__linux__)

IdleState PeekIdle(int fd) {
  pollfd watched{};
  watched.fd = fd;
  watched.events = POLLIN | POLLRDHUP;
  if (::poll(&watched, 1, 0) < 0) return kClosed;
  IdleState state;
  state.closed = (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  state.readable = (watched.revents & POLLIN) != 0;
  return state;
}

#else

// Without POLLRDHUP a peer's FIN shows as readable; a peeked read of zero
// bytes tells it from data. A FIN behind unread data stays unseen until
// those bytes are read.
IdleState PeekIdle(int fd) {
  pollfd watched{};
  watched.fd = fd;
  watched.events = POLLIN;
  if (::poll(&watched, 1, 0) < 0) return kClosed;
  if (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) return kClosed;
  if ((watched.revents & POLLIN) == 0) return {};
  char byte = 0;
  const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return IdleState{false, true};
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return {};
  return kClosed;
}

#endif

}  // namespace platform::net
