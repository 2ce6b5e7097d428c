// One request and its response on one connection: writing the request,
// reading the head, and the response body streamed from the connection.
// Internal to the transport.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"
#include "platform/http/conn.hpp"
#include "platform/http/pool.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace platform::http {

// Response heads larger than this fail the request.
inline constexpr std::uint64_t kMaxResponseHeaderBytes = 10 << 20;
// Request bodies are sent through a buffer of this size: large pieces take
// fewer system calls per byte.
inline constexpr std::size_t kBodyBufferSize = 128 * 1024;


struct ExchangeOutcome {
  std::optional<Response> response;
  errors::Error error;
  // Nothing of a response arrived, so on a reused connection the request
  // may go again on a new one (when its body allows).
  bool nothingReceived = false;
  // The request body was read from, so a retry needs a fresh one.
  bool bodyTouched = false;
};

// Sends `request` (whose head is `head`) on `conn` and reads the response
// head; must run on conn's executor. `deadline` shuts the connection when it
// passes, until the response body has been read. `addedGzip`: the request
// asked for gzip on the caller's behalf, so a gzip body is inflated. The
// connection goes back to `pool` when the body has been read to its end and
// closed. `request` and `head` stay the caller's and must outlive the call.
boost::asio::awaitable<ExchangeOutcome> RunExchange(std::shared_ptr<IdlePool> pool,
                                                    std::shared_ptr<Conn> conn, const Request& request,
                                                    const std::string& head, Deadline deadline,
                                                    bool addedGzip);

}  // namespace platform::http
