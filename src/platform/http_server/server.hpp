// The local HTTP/1.x server: a TCP listener, its accept loop and one
// coroutine per connection, all on the process-wide io_context.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/errors/errors.hpp"
#include "platform/http_server/handler.hpp"
#include "platform/http_server/observer.hpp"

namespace platform::http_server {

// Limits of what the server reads from a client.
inline constexpr std::size_t kMaxHeaderBytes = (1u << 20) + 4096;
// Unread request body read away after the handler so that the connection
// can serve the next request; beyond this the connection is closed instead.
inline constexpr std::size_t kMaxPostHandlerDrain = 256 * 1024;
// Body bytes held back before the head is sent, so that a short body gets
// a "Content-Length" and a sniffed "Content-Type".
inline constexpr std::size_t kBufferedBodyBytes = 2048;

class Server {
 public:
  // Opens a TCP listener on `address` ("127.0.0.1") and `port` (0: one of
  // the system's choosing). Errors read "listen tcp 127.0.0.1:99999:
  // address 99999: invalid port" or "listen tcp 127.0.0.1:8080: bind:
  // address already in use".
  static errors::Result<std::unique_ptr<Server>> Listen(std::string_view address,
                                                        std::int64_t port);

  // Stops accepting. Connections already accepted are served to their end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port the listener is bound to.
  int Port() const;

  // Starts an orderly stop: the listener closes, so new connections are
  // refused; idle connections close; every answer from now on says
  // "Connection: close" and ends its connection. Requests under way run to
  // their end. Gives how many were under way. Call once, from a thread
  // outside the I/O runtime: it waits for the I/O threads.
  std::size_t Drain();

  // Connections open now, idle ones included.
  int Connections() const;

  // Starts the accept loop on the process-wide io_context and returns at
  // once. Every request of every connection goes to `handler` (but
  // "OPTIONS *", answered here). Call once.
  //
  // Failed accepts (out of file descriptors included) are written to
  // standard error as "2006/01/02 15:04:05 http: Accept error: <text>;
  // retrying in 5ms" and retried after a pause that doubles from 5 ms up to
  // 1 s and starts over after a success. The loop ends only when the
  // listener is closed or fails for good.
  void Serve(Handler handler);

  // Tells `observer` of every connection and request from now on. Call
  // before Serve.
  void Observe(std::shared_ptr<Observer> observer);

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace platform::http_server
