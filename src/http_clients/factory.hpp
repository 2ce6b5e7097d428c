// The client factory: every call builds a new transport (its own connection
// pool) and a new client from the stored configuration.
#pragma once

#include <chrono>
#include <memory>

#include "api_keys/events.hpp"
#include "http_clients/kest_client.hpp"
#include "platform/http/observer.hpp"

namespace http_clients {

// The overall request limit of a client whose configuration says 0.
inline constexpr std::chrono::nanoseconds DEFAULT_REQUEST_TIMEOUT = std::chrono::seconds(15);

// Whether requests sent through a built client keep the configured overall
// limit. Without one (a proxy's forwarded bodies take as long as they take)
// the token exchange still keeps it: a registry that never answers must not
// hold a refresh forever.
enum class RequestLimit { Configured, None };

// Who hears of a built client's work; null: nobody.
struct ClientListeners {
  std::shared_ptr<platform::http::TransportObserver> transport;
  std::shared_ptr<api_keys::Events> tokens;  // an API-key client's only
};

// A new client, or null when no configuration is stored or the client
// cannot be built (the reason is logged).
std::shared_ptr<KestHttpClient> GetRegistryClient(RequestLimit limit = RequestLimit::Configured,
                                                  ClientListeners listeners = {});
std::shared_ptr<KestHttpClient> GetDefaultClient(RequestLimit limit = RequestLimit::Configured,
                                                 ClientListeners listeners = {});

}  // namespace http_clients
