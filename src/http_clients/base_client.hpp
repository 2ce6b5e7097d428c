// The interface through which the system sends HTTP requests to the
// registry, and its plain implementation over the platform HTTP client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "platform/errors/errors.hpp"
#include "platform/http/body_reader.hpp"
#include "platform/http/client.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace http_clients {

using ResponseResult = platform::errors::Result<platform::http::Response>;

// Each call gives a response or an error; on success the caller owns the
// response and closes its body. `request` stays alive until the call ends.
class BaseHttpClient {
 public:
  virtual ~BaseHttpClient() = default;
  virtual boost::asio::awaitable<ResponseResult> Do(platform::http::Request& request) = 0;
  virtual boost::asio::awaitable<ResponseResult> Get(std::string url) = 0;
  virtual boost::asio::awaitable<ResponseResult> Post(
      std::string url, std::string contentType, std::shared_ptr<platform::http::BodyReader> body) = 0;
};

// BaseHttpClient straight over one platform client (its awaitables handed
// back as they are).
class PlainHttpClient final : public BaseHttpClient {
 public:
  explicit PlainHttpClient(std::shared_ptr<platform::http::Client> client);

  boost::asio::awaitable<ResponseResult> Do(platform::http::Request& request) override;
  boost::asio::awaitable<ResponseResult> Get(std::string url) override;
  boost::asio::awaitable<ResponseResult> Post(
      std::string url, std::string contentType,
      std::shared_ptr<platform::http::BodyReader> body) override;

  const std::shared_ptr<platform::http::Client>& Client() const { return client_; }

 private:
  std::shared_ptr<platform::http::Client> client_;
};

}  // namespace http_clients
