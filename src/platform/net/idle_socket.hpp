// What an idle TCP socket shows without being read: whether its peer has
// gone, and whether bytes wait that nobody asked for.
#pragma once

namespace platform::net {

struct IdleState {
  // The peer has shut its side, even when bytes it sent before wait unread
  // (as far as the system tells), or the socket failed or cannot be polled.
  bool closed = false;
  // Bytes wait to be read. Says nothing once closed.
  bool readable = false;
};

// Looks at the socket `fd` without reading from it or waiting. Safe from any
// thread while no other thread reads the socket.
IdleState PeekIdle(int fd);

}  // namespace platform::net
