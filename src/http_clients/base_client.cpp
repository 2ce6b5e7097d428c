/*
 * Forwards each operation to the shared platform client and returns that client's awaitable. None
 * of these functions is a coroutine, so arguments move straight into the inner call.
 */
#include "http_clients/base_client.hpp"

namespace http_clients {

using platform::http::BodyReader;
using platform::http::Request;

PlainHttpClient::PlainHttpClient(std::shared_ptr<platform::http::Client> client)
    : client_(std::move(client)) {}

boost::asio::awaitable<ResponseResult> PlainHttpClient::Do(Request& request) {
  // Only a reference travels on, so the request must outlive the returned awaitable.
  return client_->Do(request);
}

boost::asio::awaitable<ResponseResult> PlainHttpClient::Get(std::string url) {
  return client_->Get(std::move(url));
}

boost::asio::awaitable<ResponseResult> PlainHttpClient::Post(std::string url,
                                                             std::string contentType,
                                                             std::shared_ptr<BodyReader> body) {
  return client_->Post(std::move(url), std::move(contentType), std::move(body));
}

}  // namespace http_clients
