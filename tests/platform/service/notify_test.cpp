// The service manager's readiness datagrams.
#include "platform/service/notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace platform::service {
namespace {

#if defined(__linux__)
TEST(NotifyTest, ReachesAnAbstractSocketAndFailsAloudOtherwise) {
  const std::string name = "slp-notify-test-" + std::to_string(::getpid());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The first byte of sun_path stays zero, which marks the name as abstract: it belongs to no file
  // and is gone once the socket is closed.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // The length ends with the name. An abstract name has no terminator, so passing the size of the
  // whole struct would make the trailing zeros part of it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0)
      << std::strerror(errno);

  ::setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
  EXPECT_FALSE(NotifyServiceManager("READY=1\nSTATUS=x"));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buffer[64];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  // A failed recv gives -1, taken here as 0, so the comparison fails on an empty string instead of
  // asking for one of enormous length.
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
            "READY=1\nSTATUS=x");
  ::close(fd);

  // Nobody listens there any more, or the name is no socket path at all.
  EXPECT_TRUE(NotifyServiceManager("STOPPING=1"));
  ::setenv("NOTIFY_SOCKET", "relative/path", 1);
  EXPECT_TRUE(NotifyServiceManager("STOPPING=1"));
  ::unsetenv("NOTIFY_SOCKET");
  // With no socket named there is nobody to tell, and that does not count as a failure.
  EXPECT_FALSE(NotifyServiceManager("STOPPING=1"));
}
#endif

}  // namespace
}  // namespace platform::service
