// The client factory: every call builds a new transport (its own connection
// pool) and a new client from the stored configuration.
#pragma once

#include <chrono>
#include <memory>

#include "http_clients/kest_client.hpp"

namespace http_clients {

// The overall request limit of a client whose configuration says 0.
inline constexpr std::chrono::nanoseconds DEFAULT_REQUEST_TIMEOUT = std::chrono::seconds(15);

// A new client, or null when no configuration is stored or the client
// cannot be built (the reason is logged).
std::shared_ptr<KestHttpClient> GetRegistryClient();
std::shared_ptr<KestHttpClient> GetDefaultClient();

}  // namespace http_clients
