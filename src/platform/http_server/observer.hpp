// What a server tells about its traffic, for counting. Calls come on the
// connection's I/O thread, in the middle of its work: an observer counts and
// returns, it never blocks.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace platform::http_server {

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void ConnectionOpened() = 0;
  virtual void ConnectionClosed() = 0;
  // Bytes read from, and written to, a client's socket.
  virtual void Received(std::size_t bytes) = 0;
  virtual void Sent(std::size_t bytes) = 0;
  // A request whose head was read whole; one whose head is malformed (and
  // answered 400, 431 or 505 by the server) is not a request here.
  virtual void RequestStarted() = 0;
  // Its end: `status` as sent (0 when none was), `elapsed` from the head's
  // arrival to the answer's last byte.
  virtual void RequestFinished(std::string_view method, int status, std::chrono::nanoseconds elapsed) = 0;
};

}  // namespace platform::http_server
