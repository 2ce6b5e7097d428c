#include "http_clients/api_keys.hpp"

#include <boost/algorithm/string/trim.hpp>

#include "http_clients/replay_body.hpp"
#include "platform/fmt/fmt.hpp"
#include "platform/log/log.hpp"

namespace http_clients {

namespace errors = platform::errors;
namespace http = platform::http;
namespace log = platform::log;
using boost::asio::awaitable;

namespace {

constexpr int kMaxAttempts = 2;
// Enough for manifests and JSON documents; memory stays bounded per request.
constexpr std::size_t kReplayLimit = 1 << 20;

}  // namespace

ApiKeyHttpClient::ApiKeyHttpClient(std::shared_ptr<http::Client> client,
                                   std::shared_ptr<api_keys::APIKeysClient> apiKeyClient)
    : Client(std::move(client)), apiKeyClient_(std::move(apiKeyClient)) {}

awaitable<ResponseResult> ApiKeyHttpClient::Do(http::Request& request) {
  if (!boost::algorithm::trim_copy(request.header->Get("Authorization")).empty()) {
    log::V(3).Info("API Key HTTP Client: outgoing request already has auth header");
    co_return co_await Client->Do(request);
  }

  std::shared_ptr<ReplayableBody> replayable;
  if (request.body) {
    replayable = std::make_shared<ReplayableBody>(request.body, kReplayLimit);
    request.body = replayable;
  }

  for (int retryCounter = 0; retryCounter < kMaxAttempts; ++retryCounter) {
    const bool forceNewSessionToken = retryCounter > 0;
    if (forceNewSessionToken && replayable) {
      // The first attempt consumed the body: send the kept copy, or the
      // spent reader, which fails the send, when it could not be kept whole.
      if (auto again = replayable->Replay()) request.body = std::move(again);
    }
    log::V(3).Info("API Key HTTP Client: fetching auth token");
    const std::string tapServerUrl = extractTapServerUrl(request.url);
    auto token = co_await apiKeyClient_->GetAuthToken(forceNewSessionToken, tapServerUrl);
    if (token) {
      request.header->Set("Authorization", "Bearer " + *token);
    } else {
      log::Errorf("could not get API Key token. error: %s", token.Err());
      log::Error("continuing without auth header");
      request.header->Del("Authorization");
    }

    log::V(3).Info("API Key HTTP Client: sending modified request");
    auto resp = co_await Client->Do(request);
    if (!resp || resp->statusCode != 401) co_return resp;

    log::V(3).Info("API Key HTTP Client: retrying request");
    [[maybe_unused]] auto drained = co_await http::ReadAll(*resp->body);
    resp->body->Close();
  }
  co_return platform::fmt::Errorf("exceeded %d authentication retries", kMaxAttempts);
}

awaitable<ResponseResult> ApiKeyHttpClient::Get(std::string url) {
  auto request = http::NewRequest("GET", url);
  if (!request) co_return request.Err();
  co_return co_await Do(*request);
}

awaitable<ResponseResult> ApiKeyHttpClient::Post(std::string url, std::string contentType,
                                                 std::shared_ptr<http::BodyReader> body) {
  auto request = http::NewRequest("POST", url, std::move(body));
  if (!request) co_return request.Err();
  request->header->Set("Content-Type", contentType);
  co_return co_await Do(*request);
}

awaitable<ResponseResult> ApiKeyHttpClient::Head(std::string url) {
  co_return co_await Client->Head(std::move(url));
}

awaitable<ResponseResult> ApiKeyHttpClient::PostForm(
    std::string url, std::map<std::string, std::vector<std::string>> values) {
  co_return co_await Client->PostForm(std::move(url), std::move(values));
}

void ApiKeyHttpClient::CloseIdleConnections() { Client->CloseIdleConnections(); }

errors::Result<std::shared_ptr<ApiKeyHttpClient>> NewApiKeyHttpClient(
    std::string keyId, std::string_view keyString, std::shared_ptr<http::Client> httpClient) {
  auto apiKeyClient = api_keys::NewAPIKeyClient(keyString, std::move(keyId), httpClient);
  if (!apiKeyClient) {
    return platform::fmt::Errorf("API Key Client cannot be initialized: %s", apiKeyClient.Err());
  }
  return std::make_shared<ApiKeyHttpClient>(std::move(httpClient), std::move(*apiKeyClient));
}

std::string extractTapServerUrl(const boost::urls::url_view_base& url) {
  std::string host = url.host();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return platform::fmt::Sprintf("%s://%s:%s", std::string(url.scheme()), host,
                                std::string(url.port()));
}

}  // namespace http_clients
