// The client configuration record and its place in the configuration store.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/errors/errors.hpp"
#include "platform/tls/client_settings.hpp"

namespace http_clients {

// Limits are signed nanosecond counts; see the factory for what 0 and
// negative values mean.
struct KestHTTPClientConfig {
  std::chrono::nanoseconds DialTimeout{0};
  std::chrono::nanoseconds TlsHandshakeTimeout{0};
  std::chrono::nanoseconds RequestTimeout{0};
  platform::tls::ClientSettings TLSClientConfig;
  std::int64_t MaxIdleConnsPerHost = 0;
  bool UseAPIKeyAuthentication = false;
  std::string APIKeyId;
  std::string APIKeyString;
};

// Stores a copy of `conf` as the process-wide default client configuration,
// replacing an earlier one.
void SetClientConfiguration(const KestHTTPClientConfig& conf);

// A copy of the stored configuration, or "Could not get saved TLS
// configuration" when none (or a value of another type) is stored.
platform::errors::Result<KestHTTPClientConfig> GetClientConfiguration();

}  // namespace http_clients
