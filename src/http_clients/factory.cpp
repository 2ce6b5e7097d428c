/*
 * Turns the stored client configuration into a ready KestHttpClient. The record's limits and TLS
 * settings go into a transport, the transport into a platform client, and that client into a plain
 * or an API-key sender, which the KestHttpClient wraps. A configuration that is missing or an API
 * key that does not decode ends in a null pointer, so callers test the result before use.
 */
#include "http_clients/factory.hpp"

#include "http_clients/api_keys.hpp"
#include "http_clients/config.hpp"
#include "platform/http/transport.hpp"
#include "platform/log/log.hpp"

namespace http_clients {

namespace log = platform::log;

std::shared_ptr<KestHttpClient> GetRegistryClient(RequestLimit limit, ClientListeners listeners) {
  log::V(3).Info("Creating Registry HTTP Client");
  return GetDefaultClient(limit, std::move(listeners));
}

std::shared_ptr<KestHttpClient> GetDefaultClient(RequestLimit limit, ClientListeners listeners) {
  log::V(3).Info("Creating Default HTTP Client");
  auto conf = GetClientConfiguration();
  if (!conf) return nullptr;
  // Changes this call's copy only; the stored record keeps its 0.
  if (conf->RequestTimeout.count() == 0) conf->RequestTimeout = DEFAULT_REQUEST_TIMEOUT;

  platform::http::TransportOptions transport;
  transport.dialTimeout = conf->DialTimeout;
  transport.tlsHandshakeTimeout = conf->TlsHandshakeTimeout;
  transport.maxIdleConnsPerHost = conf->MaxIdleConnsPerHost;
  transport.tls = conf->TLSClientConfig;
  transport.observer = std::move(listeners.transport);

  // A negative limit means none, which the platform client spells as 0.
  platform::http::ClientOptions options;
  // With the default above, 0 gives 15 s, 30 s stays 30 s and -1 ns gives no limit.
  options.timeout = conf->RequestTimeout.count() < 0 ? std::chrono::nanoseconds(0)
                                                     : conf->RequestTimeout;
  auto client = std::make_shared<platform::http::Client>(
      std::make_shared<platform::http::Transport>(std::move(transport)), options);

  // Nothing asks for a client without the API key; such a one sends plainly.
  if (!conf->UseAPIKeyAuthentication) {
    if (limit == RequestLimit::None) client->SetTimeout(std::chrono::nanoseconds(0));
    return std::make_shared<KestHttpClient>(std::make_shared<PlainHttpClient>(std::move(client)));
  }
  log::Info("Default http client using API Key authentication");
  // `client` is copied here, not moved, because its limit may still be lifted below through the
  // same shared object.
  auto apiKeyClient = NewApiKeyHttpClient(conf->APIKeyId, conf->APIKeyString, client, std::move(listeners.tokens));
  if (!apiKeyClient) {
    log::Errorf("failed creating API Key HTTP Client.Error: %s", apiKeyClient.Err());
    return nullptr;
  }
  // Only now: the token exchange took the configured limit when it was built.
  if (limit == RequestLimit::None) client->SetTimeout(std::chrono::nanoseconds(0));
  return std::make_shared<KestHttpClient>(std::move(*apiKeyClient));
}

}  // namespace http_clients
