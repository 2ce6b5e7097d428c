// The program's entry: declares and parses the command-line options during
// initialisation, then validates them and wires the proxy together in main.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
// The options are parsed, and may be printed, while statics are still being
// made; including <iostream> here readies the standard streams before this
// file's statics, also when the C++ runtime is linked in statically.
#include <iostream>
#include <string>
#include <string_view>

#include "appUtils/tls_config.hpp"
#include "cent_common/tls_certs.hpp"
#include "http_clients/config.hpp"
#include "http_clients/factory.hpp"
#include "platform/errors/errors.hpp"
#include "platform/fmt/fmt.hpp"
#include "platform/http/body_reader.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/service/notify.hpp"
#include "tap/utils.hpp"
#include "platform/url/url.hpp"
#include "simpleLittleProxy/drain.hpp"
#include "simpleLittleProxy/embed.hpp"
#include "simpleLittleProxy/metrics_listener.hpp"
#include "utils/flag/convert.hpp"
#include "utils/flag/flags.hpp"
#include "utils/flag/hide_value.hpp"
#include "utils/flag/process_args.hpp"

namespace {

using namespace std::chrono_literals;
namespace errors = platform::errors;
namespace log = platform::log;

// Option values, written by the parser during initialisation.
std::chrono::nanoseconds TLSHandshakeTimeout;
std::chrono::nanoseconds HTTPRequestTimeout;
std::chrono::nanoseconds DialTimeout;
std::int64_t maxIdleConnsPerHost;
std::string caFile;
std::string clientCert;
std::string clientCertKey;
bool skip_tls_verification;
bool isTLS;
std::string apiKeyId;
std::string apiKeyString;
std::string apiKeyFile;
std::string registryAddress;
std::int64_t port;

bool initialise() {
  flag::DurationVar(TLSHandshakeTimeout, "tls-handshake-timeout", 5s, "set tls handshake timeout");
  flag::DurationVar(HTTPRequestTimeout, "request-timeout", 15s, "set http request timeout");
  flag::DurationVar(DialTimeout, "dial-timeout", 5s, "set http dial timeout");
  flag::IntVar(maxIdleConnsPerHost, "max-idle-connection-per-host", 50,
               "set mac idle connections per host");
  flag::StringVar(caFile, "cacert", "", "CA cert to use for client authentication");
  flag::StringVar(clientCert, "cert", "", "Client cert to use for internal communication");
  flag::StringVar(clientCertKey, "cert-key", "", "Client key to use for internal communication");
  flag::BoolVar(skip_tls_verification, "skip-tls-verification", false,
                "Don't verify ssl certificates (for self signed certs)");
  flag::BoolVar(isTLS, "tls", false, "use secure connection");
  flag::StringVar(apiKeyId, "api-key-id", "", "API Key ID");
  flag::StringVar(apiKeyString, "api-key-string", "", "API Key string");
  flag::StringVar(apiKeyFile, "api-key-file", "",
                  "API Key file path. Has precedence over api-key-string");
  flag::StringVar(registryAddress, "registry-addr", "",
                  "Registry Address. Format: http[s]://<HOST>:<PORT>");
  flag::IntVar(port, "port", 0, "Requested proxy port");
  flag::Parse();
  // The key string is a private key: keep it out of the process list.
  flag::HideArgumentValue(flag::ProcessArgv(), "api-key-string");
  return true;
}

[[maybe_unused]] const bool initialised = initialise();

// Enough of a failing status answer to explain it; the rest is not read.
constexpr std::size_t kStatusBodyShown = 64 * 1024;

// The body of a failed status check as text, at most kStatusBodyShown bytes;
// what arrived before a read failure is kept.
boost::asio::awaitable<std::string> readStatusBody(platform::http::BodyReader& body) {
  std::string text;
  char buf[16 * 1024];
  while (text.size() < kStatusBodyShown) {
    const std::size_t want = std::min(sizeof buf, kStatusBodyShown - text.size());
    auto n = co_await body.Read(boost::asio::buffer(buf, want));
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  body.Close();
  co_return text;
}

[[noreturn]] void errorAndExit(std::string_view msg, const errors::Error& err = {}) {
  log::Error(msg);
  if (err) log::Error(err.Text());
  log::Flush();
  std::exit(1);
}

// How long a stop waits for the requests under way: SLP_DRAIN_TIMEOUT, a
// duration as the options write them ("30s", "1m30s", "0s": no wait).
constexpr auto kDefaultDrainLimit = 30s;

std::chrono::nanoseconds drainLimit() {
  const char* text = std::getenv("SLP_DRAIN_TIMEOUT");
  if (text == nullptr || *text == '\0') return kDefaultDrainLimit;
  const std::string shown = platform::fmt::Sprintf("invalid SLP_DRAIN_TIMEOUT %q", std::string(text));
  const auto limit = flag::ParseDuration(text);
  if (limit.err) errorAndExit(shown, limit.err);
  if (limit.value < 0s) errorAndExit(shown + ": negative");
  return limit.value;
}

}  // namespace

int main() {
  log::FlushOnTerminationSignals();
  const auto drainWait = drainLimit();

  if (registryAddress.empty()) errorAndExit("Registry address missing");

  auto targetUrl = platform::url::Parse(registryAddress);
  if (!targetUrl) {
    errorAndExit("could not convert incoming regsitry address to url: ", targetUrl.Err());
  }

  if (apiKeyId.empty()) errorAndExit("api key id missing");

  if (!apiKeyFile.empty()) {
    auto keyString = tap::ExtractKeyStringFromPem(apiKeyFile);
    apiKeyString = keyString ? *keyString : std::string();
    if (!keyString) errorAndExit("issue parsing api key file: ", keyString.Err());
    log::Infof("Using api key file at %s", apiKeyFile);
  }

  if (apiKeyString.empty()) errorAndExit("api key string or file expected");

  cent_common::TLSCerts tlsCerts;
  tlsCerts.UseTLS = isTLS;
  tlsCerts.ClientCert = clientCert;
  tlsCerts.ClientCertKey = clientCertKey;
  tlsCerts.CACert = caFile;
  tlsCerts.SkipTLSVerification = skip_tls_verification;
  auto tlsSettings = appUtils::TLSClientConfiguration(tlsCerts);
  if (!tlsSettings) errorAndExit("Could not build tls configuration:", tlsSettings.Err());

  http_clients::KestHTTPClientConfig clientConfig{};
  clientConfig.DialTimeout = DialTimeout;
  clientConfig.TlsHandshakeTimeout = TLSHandshakeTimeout;
  clientConfig.RequestTimeout = HTTPRequestTimeout;
  clientConfig.TLSClientConfig = *tlsSettings;
  clientConfig.MaxIdleConnsPerHost = maxIdleConnsPerHost;
  clientConfig.UseAPIKeyAuthentication = true;
  clientConfig.APIKeyId = apiKeyId;
  clientConfig.APIKeyString = apiKeyString;
  http_clients::SetClientConfiguration(clientConfig);

  auto client = http_clients::GetRegistryClient();
  if (!client) {
    log::Flush();
    std::exit(1);
  }

  const std::string testUrl = platform::fmt::Sprintf("%s/registry/status", registryAddress);
  auto resp = platform::runtime::RunSync(client->Get(testUrl));
  if (!resp) errorAndExit("communcation test to registry failed: ", resp.Err());
  if (resp->statusCode != 200) {
    errorAndExit(platform::fmt::Sprintf("communication test to registry returned %s. resp: %s",
                                        std::to_string(resp->statusCode),
                                        platform::runtime::RunSync(readStatusBody(*resp->body))));
  }
  resp->body->Close();

  // Before the proxy: counting must be on when its client is made.
  auto metricsServer = simpleLittleProxy::ListenForMetrics();
  if (!metricsServer) errorAndExit("failed running metrics: ", metricsServer.Err());

  // Before the proxy serves: a signal must not find it serving without.
  simpleLittleProxy::DrainOnTerminationSignals(drainWait);
  auto proxyPort = simpleLittleProxy::RunProxyServerBackground(
      std::string(targetUrl->scheme()), platform::url::HostAndPort(*targetUrl), port);
  if (!proxyPort) errorAndExit("failed running proxy: ", proxyPort.Err());
  simpleLittleProxy::ServeMetrics(std::move(*metricsServer));
  // Ready only now: the port is open and the registry answered.
  if (auto err = platform::service::NotifyServiceManager(
          platform::fmt::Sprintf("READY=1\nSTATUS=Listening on port %d", *proxyPort)))
    log::Errorf("failed notifying the service manager: %s", err);

  // The proxy serves from its own tasks until a signal stops it.
  for (;;) ::pause();
}
