// The session-token cache: one token per API-key client, replaced by a
// hand/shake exchange when the cache is empty or a caller demands it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api_keys/events.hpp"
#include "platform/errors/errors.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/async_mutex.hpp"
#include "tap/client.hpp"

namespace api_keys {

class APIKeysClient {
 public:
  // `events` (may be null) hears of each exchange.
  explicit APIKeysClient(tap::TapClient tapClient, std::shared_ptr<Events> events = nullptr);

  // The cached token; a refresh first when there is none or `forceRefresh`
  // is set. `refusedToken` is the token the registry turned down (empty when
  // the refused request carried none); without it a forced refresh replaces
  // whatever is cached when the call begins. Readers never wait for a
  // refresh that runs elsewhere.
  boost::asio::awaitable<platform::errors::Result<std::string>> GetAuthToken(
      bool forceRefresh, std::string tapServerUrl,
      std::optional<std::string> refusedToken = std::nullopt);

  // Runs one exchange under the refresh lock and caches its token, unless
  // the cache, once the lock is held, holds a token other than `replaces`:
  // a refresh that finished meanwhile already replaced that one, and its
  // token serves. A failure leaves the cache as it was.
  boost::asio::awaitable<platform::errors::Error> refreshAPIToken(std::string tapServerBaseUrl,
                                                                  std::string replaces);

  // The token cached now; empty when none.
  std::shared_ptr<const std::string> cachedToken() const;

  // Null when nobody listens.
  const std::shared_ptr<Events>& events() const { return events_; }

 private:
  void store(std::string token);
  boost::asio::awaitable<platform::errors::Error> refresh(std::string tapServerBaseUrl, std::string replaces,
                                                          Events::Cause cause);

  // Guards only the swap and the copy of the pointer, never an exchange.
  mutable std::mutex tokenLock_;
  std::shared_ptr<const std::string> authToken_;
  platform::runtime::AsyncMutex lock_;
  tap::TapClient tapClient_;
  std::shared_ptr<Events> events_;
};

// Decodes `privateKeyString` (logging why it fails) and builds a cache with an
// exchange client for `keyId` over `httpClient`, its exchanges told to
// `events` (may be null).
platform::errors::Result<std::shared_ptr<APIKeysClient>> NewAPIKeyClient(
    std::string_view privateKeyString, std::string keyId,
    std::shared_ptr<platform::http::Client> httpClient, std::shared_ptr<Events> events = nullptr);

}  // namespace api_keys
