// The program's entry: declares and parses the command-line options during
// initialisation, then validates them and wires the proxy together in main.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"
#include "platform/log/log.hpp"
#include "platform/url/url.hpp"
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

[[noreturn]] void errorAndExit(std::string_view msg, const errors::Error& err = {}) {
  log::Error(msg);
  if (err) log::Error(err.Text());
  log::Flush();
  std::exit(1);
}

}  // namespace

int main() {
  log::FlushOnTerminationSignals();

  if (registryAddress.empty()) errorAndExit("Registry address missing");

  auto targetUrl = platform::url::Parse(registryAddress);
  if (!targetUrl) {
    errorAndExit("could not convert incoming regsitry address to url: ", targetUrl.Err());
  }

  if (apiKeyId.empty()) errorAndExit("api key id missing");

  if (!apiKeyFile.empty()) {
    errorAndExit("issue parsing api key file: ",
                 errors::New("reading an API key file is not available in this build yet"));
  }

  if (apiKeyString.empty()) errorAndExit("api key string or file expected");

  errorAndExit("start-up beyond option validation is not available in this build yet");
}
