/*
 * Saves and reads back the client settings as one entry of the process-wide store, under a key
 * both functions share.
 */
#include "http_clients/config.hpp"

#include <any>

#include "config/config.hpp"

namespace http_clients {
namespace {

const std::string kConfigKey = std::string("http_clients/") + "default_client_conf";

}  // namespace

void SetClientConfiguration(const KestHTTPClientConfig& conf) {
  config::GetConfigInstance().Set(kConfigKey, conf);
}

platform::errors::Result<KestHTTPClientConfig> GetClientConfiguration() {
  const std::any stored = config::GetConfigInstance().Get(kConfigKey);
  // The pointer form of any_cast gives null on an empty or mismatched value instead of throwing.
  if (const auto* conf = std::any_cast<KestHTTPClientConfig>(&stored)) return *conf;
  return platform::errors::New("Could not get saved TLS configuration");
}

}  // namespace http_clients
