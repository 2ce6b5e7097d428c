/*
 * Checks on a live loopback connection that SetKeepAliveTimes puts one number of seconds into both
 * the idle time and the probe interval, by reading the two TCP options back from the kernel.
 */
#include "platform/net/keep_alive.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "tcp_pair.hpp"

namespace platform::net {
namespace {

// The system took both times under the names this system gives them.
TEST(SetKeepAliveTimesTest, IdleTimeAndIntervalAreSet) {
  TcpPair pair;
  const int on = 1;
  ASSERT_EQ(::setsockopt(pair.client, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on), 0);
  SetKeepAliveTimes(pair.client, 15);
#if defined(__APPLE__)
  const int idleOption = TCP_KEEPALIVE;
#else
  const int idleOption = TCP_KEEPIDLE;
#endif
  int idle = 0;
  int interval = 0;
  socklen_t size = sizeof idle;
  ASSERT_EQ(::getsockopt(pair.client, IPPROTO_TCP, idleOption, &idle, &size), 0);
  // getsockopt overwrites size with the length it returned, so it is set again before the next
  // call.
  size = sizeof interval;
  ASSERT_EQ(::getsockopt(pair.client, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &size), 0);
  EXPECT_EQ(idle, 15);
  EXPECT_EQ(interval, 15);
}

}  // namespace
}  // namespace platform::net
