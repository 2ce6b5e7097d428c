// The API-key authenticating client: every request carries the session
// token as a bearer "Authorization" header, and a 401 answer earns one fresh
// token and one more send.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api_keys/client.hpp"
#include "http_clients/base_client.hpp"

namespace http_clients {

class ApiKeyHttpClient final : public BaseHttpClient {
 public:
  ApiKeyHttpClient(std::shared_ptr<platform::http::Client> client,
                   std::shared_ptr<api_keys::APIKeysClient> apiKeyClient);

  // A request whose own "Authorization" is not blank goes out unchanged.
  // Otherwise at most two attempts: the cached token (fetched when there is
  // none), then after a 401 a fresh one. A failed token fetch is logged and
  // the attempt goes out without the header. The second attempt sends the
  // body again when no more than 1 MiB of it went out with the first (any
  // body that the registry refused before reading it); when more went out,
  // the 401 itself comes back, after a fresh token has been fetched. Two
  // 401 answers give "exceeded 2 authentication retries". The request's
  // body is closed when the call ends.
  boost::asio::awaitable<ResponseResult> Do(platform::http::Request& request) override;
  boost::asio::awaitable<ResponseResult> Get(std::string url) override;
  boost::asio::awaitable<ResponseResult> Post(
      std::string url, std::string contentType,
      std::shared_ptr<platform::http::BodyReader> body) override;

  // Straight to the plain client: no token, no retry.
  boost::asio::awaitable<ResponseResult> Head(std::string url);
  boost::asio::awaitable<ResponseResult> PostForm(
      std::string url, std::map<std::string, std::vector<std::string>> values);
  void CloseIdleConnections();

  // The plain client, shared with the token exchange.
  const std::shared_ptr<platform::http::Client> Client;

 private:
  std::shared_ptr<api_keys::APIKeysClient> apiKeyClient_;
};

// A client for `keyId` and the API key string `keyString` over `httpClient`;
// "API Key Client cannot be initialized: <cause>" when the key does not decode.
// `events` (may be null) hears of its exchanges and of what followed each 401.
platform::errors::Result<std::shared_ptr<ApiKeyHttpClient>> NewApiKeyHttpClient(
    std::string keyId, std::string_view keyString,
    std::shared_ptr<platform::http::Client> httpClient, std::shared_ptr<api_keys::Events> events = nullptr);

// "scheme://host:port" of `url`: an IP literal in brackets, a name decoded,
// and the port empty when the URL names none.
std::string extractTapServerUrl(const boost::urls::url_view_base& url);

}  // namespace http_clients
