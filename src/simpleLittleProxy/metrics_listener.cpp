#include "simpleLittleProxy/metrics_listener.hpp"

#include <cstdlib>

#include "metrics/counters.hpp"
#include "metrics/endpoint.hpp"
#include "platform/fmt/fmt.hpp"
#include "platform/http_server/router.hpp"
#include "platform/log/log.hpp"
#include "simpleLittleProxy/loopback_guard.hpp"

#ifndef SLP_VERSION
#define SLP_VERSION "unknown"
#endif

namespace simpleLittleProxy {

namespace errors = platform::errors;
namespace http_server = platform::http_server;

errors::Result<std::unique_ptr<http_server::Server>> ListenForMetrics() {
  const char* value = std::getenv("SLP_METRICS_PORT");
  if (value == nullptr || *value == '\0') return std::unique_ptr<http_server::Server>();
  auto port = metrics::ParsePort(value);
  if (!port) return port.Err();
  auto server = http_server::Server::Listen("127.0.0.1", *port);
  if (!server) return platform::fmt::Errorf("failed starting metrics listener: %s", server.Err());
  metrics::Enable(SLP_VERSION);
  return std::move(*server);
}

void ServeMetrics(std::unique_ptr<http_server::Server> server) {
  if (!server) return;
  // A page in a browser must not read the counts either.
  server->Serve(http_server::Route(refuseBrowserRequests(metrics::Endpoint())));
  platform::log::Infof("Serving health and metrics on 127.0.0.1:%d", server->Port());
  // Serving lasts as long as the process: the server is never stopped.
  (void)server.release();
}

}  // namespace simpleLittleProxy
