#include "http_clients/api_keys.hpp"

#include <memory>
#include <optional>

#include "platform/fmt/fmt.hpp"
#include "platform/http/replay_body.hpp"
#include "platform/http/wire.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/thread_spare.hpp"
#include "platform/url/url.hpp"

namespace http_clients {

namespace errors = platform::errors;
namespace http = platform::http;
namespace log = platform::log;
using boost::asio::awaitable;

namespace {

constexpr int kMaxAttempts = 2;
// Enough for manifests and JSON documents; memory stays bounded per request.
constexpr std::size_t kReplayLimit = 1 << 20;
// A refusal's body is read away this far, so that its connection can serve
// again; a longer one costs the connection instead of memory or time.
constexpr std::size_t kRefusalDrainLimit = 64 << 10;
// The thread's spare strings serve request heads too: one this large goes
// back to them.
constexpr std::size_t kSpareValueBytes = 16 << 10;

// Whether the request carries an Authorization value of more than white
// space (the C locale's), looked at where it is rather than copied.
bool hasAuthorization(const http::Header& header) {
  const auto& values = header.Values("Authorization");
  return !values.empty() && values.front().find_first_not_of(" \t\n\v\f\r") != std::string::npos;
}

// Whether `value`, the Authorization value made of `token`, may go in a
// head: found once per token and thread, as every request carries it, and
// then not looked at again when the head is written.
bool validBearer(const std::shared_ptr<const std::string>& token, std::string_view value) {
  thread_local std::weak_ptr<const std::string> valid;
  if (!valid.owner_before(token) && !token.owner_before(valid)) return true;
  if (!http::ValidHeaderFieldValue(value)) return false;
  valid = token;
  return true;
}

void tell(const api_keys::APIKeysClient& tokens, api_keys::Events::AfterRefusal outcome) {
  if (tokens.events()) tokens.events()->Refused(outcome);
}

// Puts the request's body behind a copy that keeps what the first attempt
// reads of it, so that a 401 can be answered by sending it again. A body
// declared empty is sent as nothing, the second time too.
void keepForReplay(http::Request& request, std::optional<http::ReplayableBody>& replayable) {
  if (!request.body || request.contentLength == 0) return;
  replayable.emplace(std::move(request.body), kReplayLimit,
                     request.contentLength > 0 ? static_cast<std::uint64_t>(request.contentLength) : 0);
  request.body = replayable->Replay();
}

// Asks for a session token, a fresh one when `forceNew` (`token`, the one
// refused, is then named to the exchange), and puts it in `token`.
awaitable<errors::Error> fetchToken(api_keys::APIKeysClient& tokens, bool forceNew, const boost::urls::url& url,
                                    std::shared_ptr<const std::string>& token) {
  const std::string tapServerUrl = extractTapServerUrl(url);
  // Built before the co_await: g++ 12 mishandles temporaries inside one.
  std::optional<std::string> refused;
  if (forceNew) refused = token ? *token : std::string();
  auto fetched = co_await tokens.GetAuthToken(forceNew, tapServerUrl, refused);
  if (!fetched) co_return fetched.Err();
  token = std::make_shared<const std::string>(std::move(*fetched));
  co_return errors::Error();
}

// Sets the bearer "Authorization" of `token`.
void setBearer(http::Header& header, const std::shared_ptr<const std::string>& token) {
  // Formed in a spare buffer of the thread: the header keeps a copy, in
  // storage an earlier request's field left.
  platform::runtime::ScopedSpare<std::string> value(kSpareValueBytes);
  value->append("Bearer ").append(*token);
  if (validBearer(token, *value)) {
    header.SetChecked("Authorization", *value);
  } else {
    // Refused when the head is written.
    header.Set("Authorization", *value);
  }
}

void goWithoutToken(http::Header& header, const errors::Error& failure) {
  log::Errorf("could not get API Key token. error: %s", failure);
  log::Error("continuing without auth header");
  header.Del("Authorization");
}

// After a 401, before the second attempt: the body again from its first
// byte, and what followed the refusal told. False when the body cannot go
// again, as more of it went out than could be kept.
bool prepareRetry(const api_keys::APIKeysClient& tokens, http::Request& request,
                  std::optional<http::ReplayableBody>& replayable) {
  if (!replayable) {
    tell(tokens, api_keys::Events::AfterRefusal::Retried);
    return true;
  }
  request.body = replayable->Replay();
  tell(tokens, request.body ? api_keys::Events::AfterRefusal::Replayed : api_keys::Events::AfterRefusal::HandedBack);
  return request.body != nullptr;
}

}  // namespace

ApiKeyHttpClient::ApiKeyHttpClient(std::shared_ptr<http::Client> client,
                                   std::shared_ptr<api_keys::APIKeysClient> apiKeyClient)
    : Client(std::move(client)), apiKeyClient_(std::move(apiKeyClient)) {}

awaitable<ResponseResult> ApiKeyHttpClient::Do(http::Request& request) {
  if (hasAuthorization(*request.header)) {
    log::V(3).Info("API Key HTTP Client: outgoing request already has auth header");
    co_return co_await Client->Do(request);
  }
  // Once the answer is in, the copy of the body goes and the original body
  // is closed.
  std::optional<http::ReplayableBody> replayable;
  keepForReplay(request, replayable);
  struct releaser {
    std::optional<http::ReplayableBody>& body;
    ~releaser() {
      if (body) body->Release();
    }
  } release{replayable};

  // The token the last attempt carried; null or empty when none.
  std::shared_ptr<const std::string> sentToken;
  for (int retryCounter = 0; retryCounter < kMaxAttempts; ++retryCounter) {
    const bool forceNewSessionToken = retryCounter > 0;
    log::V(3).Info("API Key HTTP Client: fetching auth token");
    // A cached token is taken as it is, without a copy; the registry's
    // address is worked out only for an exchange.
    if (!forceNewSessionToken) sentToken = apiKeyClient_->cachedToken();
    errors::Error failure;
    if (forceNewSessionToken || !sentToken || sentToken->empty())
      failure = co_await fetchToken(*apiKeyClient_, forceNewSessionToken, request.url, sentToken);
    if (failure) {
      goWithoutToken(*request.header, failure);
      sentToken.reset();
    } else {
      setBearer(*request.header, sentToken);
    }

    log::V(3).Info("API Key HTTP Client: sending modified request");
    auto resp = co_await Client->Do(request);
    if (!resp || resp->statusCode != 401) co_return resp;
    if (retryCounter + 1 < kMaxAttempts && !prepareRetry(*apiKeyClient_, request, replayable)) {
      // The caller gets the refusal itself, with a fresh token cached for
      // its own retry.
      const errors::Error refreshed = co_await fetchToken(*apiKeyClient_, true, request.url, sentToken);
      if (refreshed) log::Errorf("could not get API Key token. error: %s", refreshed);
      co_return resp;
    }
    log::V(3).Info("API Key HTTP Client: retrying request");
    co_await http::DrainAndClose(*resp->body, kRefusalDrainLimit);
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
    std::string keyId, std::string_view keyString, std::shared_ptr<http::Client> httpClient,
    std::shared_ptr<api_keys::Events> events) {
  auto apiKeyClient = api_keys::NewAPIKeyClient(keyString, std::move(keyId), httpClient, std::move(events));
  if (!apiKeyClient) {
    return platform::fmt::Errorf("API Key Client cannot be initialized: %s", apiKeyClient.Err());
  }
  return std::make_shared<ApiKeyHttpClient>(std::move(httpClient), std::move(*apiKeyClient));
}

std::string extractTapServerUrl(const boost::urls::url_view_base& url) {
  // An IP literal keeps its brackets: without them the text names no
  // host, and the exchange must go where the request goes. A name is
  // given decoded.
  const std::string host = platform::url::AuthorityHost(url.host_address(), url.host_type());
  return platform::fmt::Sprintf("%s://%s:%s", std::string(url.scheme()), host,
                                std::string(url.port()));
}

}  // namespace http_clients
