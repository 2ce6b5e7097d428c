// The HTTP client: one call sends a request, follows redirects and hands
// back the final response, under an overall time limit.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/http/body_reader.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/http/transport.hpp"

namespace platform::http {

struct ClientOptions {
  // Overall limit of one call: connecting, sending, redirects and reading
  // the response body to its end. 0 or negative: none.
  std::chrono::nanoseconds timeout{0};
};

class Client {
 public:
  Client(std::shared_ptr<Transport> transport, ClientOptions options);

  // Changes the overall limit for calls that start afterwards.
  void SetTimeout(std::chrono::nanoseconds timeout);
  std::chrono::nanoseconds Timeout() const;

  // Sends `request` and follows redirects: 301/302/303 with GET (HEAD stays
  // HEAD) and no body; 307/308 with the same method and body, unless the body
  // cannot be produced again, in which case the 307/308 itself comes back.
  // At most 10 requests go out. The caller keeps `request` alive until the
  // call completes and closes the response body. Errors read
  // `<Method> "<url>": <cause>`, e.g.
  // `Get "http://127.0.0.1:1/": dial tcp 127.0.0.1:1: connect: connection refused`.
  boost::asio::awaitable<errors::Result<Response>> Do(Request& request);

  boost::asio::awaitable<errors::Result<Response>> Get(std::string url);
  boost::asio::awaitable<errors::Result<Response>> Head(std::string url);
  // `body` may be null. A StringBodyReader body is sent with its length and
  // can follow a 307/308; any other body goes chunked.
  boost::asio::awaitable<errors::Result<Response>> Post(std::string url, std::string contentType,
                                                        std::shared_ptr<BodyReader> body);
  // Posts `values` form-encoded ("application/x-www-form-urlencoded"),
  // names in sorted order.
  boost::asio::awaitable<errors::Result<Response>> PostForm(
      std::string url, std::map<std::string, std::vector<std::string>> values);

  void CloseIdleConnections();

  const std::shared_ptr<Transport>& transport() const { return transport_; }

 private:
  std::shared_ptr<Transport> transport_;
  std::atomic<std::int64_t> timeoutNanos_;
};

// Form encoding of `values`: "a=1&b=x+y", names sorted, reserved bytes %XX.
std::string EncodeForm(const std::map<std::string, std::vector<std::string>>& values);

}  // namespace platform::http
