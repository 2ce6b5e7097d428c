/*
 * Hands out one cached session token and replaces it through the tap client. Reading copies a
 * shared pointer under a brief mutex; exchanges queue on a separate coroutine lock, so a waiting
 * caller suspends instead of blocking its thread. Both refresh entry points end in the private
 * refresh, which checks the cache again once it holds that lock.
 */
#include "api_keys/client.hpp"

#include "api_keys/key_string.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace api_keys {

namespace errors = platform::errors;
using boost::asio::awaitable;

// The token pointer starts at an empty string, not null, so readers dereference it unchecked and
// take empty to mean no token.
APIKeysClient::APIKeysClient(tap::TapClient tapClient, std::shared_ptr<Events> events)
    : authToken_(std::make_shared<const std::string>()),
      lock_(platform::runtime::IoContext().get_executor()),
      tapClient_(std::move(tapClient)),
      events_(std::move(events)) {}

std::shared_ptr<const std::string> APIKeysClient::cachedToken() const {
  std::lock_guard guard(tokenLock_);
  return authToken_;
}

void APIKeysClient::store(std::string token) {
  // Built before locking, so the guard covers only the swap; a reader still holding the old
  // pointer keeps the old text alive.
  auto fresh = std::make_shared<const std::string>(std::move(token));
  std::lock_guard guard(tokenLock_);
  authToken_ = std::move(fresh);
}

awaitable<errors::Result<std::string>> APIKeysClient::GetAuthToken(
    bool forceRefresh, std::string tapServerUrl, std::optional<std::string> refusedToken) {
  const auto cached = cachedToken();
  if (forceRefresh || cached->empty()) {
    // If "A" was refused but the cache already holds "B", refresh returns without an exchange and
    // the caller gets "B". On first use this is empty, so any token stored meanwhile will do.
    std::string replaces = forceRefresh ? refusedToken.value_or(*cached) : std::string();
    const auto cause = forceRefresh ? Events::Cause::Refusal : Events::Cause::FirstUse;
    if (auto err = co_await refresh(std::move(tapServerUrl), std::move(replaces), cause)) co_return err;
  }
  // Read again, since `cached` still points at the token from before the refresh.
  co_return *cachedToken();
}

awaitable<errors::Error> APIKeysClient::refreshAPIToken(std::string tapServerBaseUrl,
                                                        std::string replaces) {
  // An empty `replaces` counts as first use here, while GetAuthToken reports every forced call as
  // a refusal.
  const auto cause = replaces.empty() ? Events::Cause::FirstUse : Events::Cause::Refusal;
  co_return co_await refresh(std::move(tapServerBaseUrl), std::move(replaces), cause);
}

awaitable<errors::Error> APIKeysClient::refresh(std::string tapServerBaseUrl, std::string replaces,
                                                Events::Cause cause) {
  auto held = co_await lock_.Lock();
  if (!held) co_return held.Err();
  // Callers that met the same refusal queue up here; the first one's
  // exchange serves them all, so one revoked token costs one exchange.
  if (const auto cached = cachedToken(); !cached->empty() && *cached != replaces) co_return errors::Error();
  platform::log::V(3).Info("requesting new session token");
  const auto began = std::chrono::steady_clock::now();
  auto payload = co_await tapClient_.GetUserData(std::move(tapServerBaseUrl));
  const errors::Error failure = payload ? errors::Error() : payload.Err();
  // Stored before the listener is told, so the reported time includes encoding and storing.
  if (payload) store(platform::crypto::EncodeBase64(types::Encode(*payload)));
  if (events_) events_->Exchanged(cause, std::chrono::steady_clock::now() - began, failure);
  co_return failure;
}

errors::Result<std::shared_ptr<APIKeysClient>> NewAPIKeyClient(
    std::string_view privateKeyString, std::string keyId,
    std::shared_ptr<platform::http::Client> httpClient, std::shared_ptr<Events> events) {
  auto key = DecodeKeyString(privateKeyString);
  if (!key) return key.Err();
  return std::make_shared<APIKeysClient>(
      tap::TapClient(std::move(keyId), std::move(*key), std::move(httpClient)), std::move(events));
}

}  // namespace api_keys
