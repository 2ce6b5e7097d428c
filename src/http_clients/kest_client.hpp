// The client that the factory hands out and callers keep: one BaseHttpClient
// whose three operations it passes on unchanged: it hands back the inner
// client's awaitables, adding no coroutine frame of its own to a request.
#pragma once

#include <memory>

#include "http_clients/base_client.hpp"

namespace http_clients {

class KestHttpClient final : public BaseHttpClient {
 public:
  explicit KestHttpClient(std::shared_ptr<BaseHttpClient> client) : client_(std::move(client)) {}

  boost::asio::awaitable<ResponseResult> Do(platform::http::Request& request) override {
    return client_->Do(request);
  }
  boost::asio::awaitable<ResponseResult> Get(std::string url) override {
    return client_->Get(std::move(url));
  }
  boost::asio::awaitable<ResponseResult> Post(
      std::string url, std::string contentType,
      std::shared_ptr<platform::http::BodyReader> body) override {
    return client_->Post(std::move(url), std::move(contentType), std::move(body));
  }

  // The held client, for callers that check what the factory built.
  const std::shared_ptr<BaseHttpClient>& Held() const { return client_; }

 private:
  std::shared_ptr<BaseHttpClient> client_;
};

}  // namespace http_clients
