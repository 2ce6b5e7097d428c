#include "platform/net/idle_socket.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tcp_pair.hpp"

namespace platform::net {
namespace {

// What the server does to an idle client connection before the client looks.
void nothing(int) {}
void sends(int fd) { ::send(fd, "HTTP/1.1 200 OK\r\n", 17, 0); }
void closes(int fd) { ::shutdown(fd, SHUT_WR); }
void sendsAndCloses(int fd) {
  sends(fd);
  closes(fd);
}
void resets(int fd) {
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

// Whether `state` is `expected`; readable counts only while not closed.
bool same(const IdleState& state, const IdleState& expected) {
  return state.closed == expected.closed && (expected.closed || state.readable == expected.readable);
}

// Looks until `expected` shows (what the server sent takes a moment even on
// the loopback), at most 2 s; the last look when it never does.
IdleState peekUntil(int fd, const IdleState& expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  IdleState state = PeekIdle(fd);
  while (!same(state, expected) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state = PeekIdle(fd);
  }
  return state;
}

TEST(PeekIdleTest, WhatTheServerDid) {
#if defined(__linux__)
  const bool finBehindData = true;
#else
  // Without POLLRDHUP a FIN waiting behind unread bytes stays unseen.
  const bool finBehindData = false;
#endif
  const struct {
    std::string name;
    std::function<void(int)> server;
    IdleState expected;
  } cases[] = {
      {"nothing", nothing, {false, false}},
      {"sent bytes", sends, {false, true}},
      {"closed its side", closes, {true, false}},
      {"sent bytes and closed", sendsAndCloses, {finBehindData, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair pair;
    c.server(pair.server);
    const IdleState state = peekUntil(pair.client, c.expected);
    EXPECT_EQ(state.closed, c.expected.closed);
    if (!c.expected.closed) {
      EXPECT_EQ(state.readable, c.expected.readable);
    }
    // Only looked: whatever was sent is still there to read.
    if (c.name.starts_with("sent bytes")) {
      char buf[64];
      EXPECT_EQ(::recv(pair.client, buf, sizeof buf, MSG_DONTWAIT), 17);
    }
  }
}

TEST(PeekIdleTest, ResetConnectionIsClosed) {
  TcpPair pair;
  resets(pair.server);
  pair.server = -1;
  const IdleState state = peekUntil(pair.client, {true, false});
  EXPECT_TRUE(state.closed);
}

TEST(PeekIdleTest, ClosedDescriptorIsClosed) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(PeekIdle(fds[0]).closed);
}

}  // namespace
}  // namespace platform::net
