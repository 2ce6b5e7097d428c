/*
 * Sets the idle time before the first probe and the gap between probes to one value, with option
 * names chosen at compile time.
 */
#include "platform/net/keep_alive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace platform::net {

// Results are ignored, so one refused option does not keep the next from being tried.
void SetKeepAliveTimes(int fd, int seconds) {
#if defined(__APPLE__)
  // macOS names the idle time TCP_KEEPALIVE; TCP_KEEPINTVL came with 10.13.
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &seconds, sizeof seconds);
#ifdef TCP_KEEPINTVL
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
#endif
#else
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
#endif
}

}  // namespace platform::net
