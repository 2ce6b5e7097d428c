/*
 * Turns the callbacks of the HTTP server and of the client transport into calls on free counter
 * functions. The adapters hold no state of their own, so it makes no difference whether callers
 * share one or make several.
 */
#include "metrics/observers.hpp"

#include "metrics/counters.hpp"

namespace metrics {

namespace http = platform::http;
namespace http_server = platform::http_server;

namespace {

class localTraffic final : public http_server::Observer {
 public:
  void ConnectionOpened() override { LocalConnectionOpened(); }
  void ConnectionClosed() override { LocalConnectionClosed(); }
  void Received(std::size_t bytes) override { LocalBytesReceived(bytes); }
  void Sent(std::size_t bytes) override { LocalBytesSent(bytes); }
  // The qualifier is needed: inside the class the bare name finds this method, which would call
  // itself without end.
  void RequestStarted() override { metrics::RequestStarted(); }
  void RequestFinished(std::string_view method, int status, std::chrono::nanoseconds elapsed) override {
    metrics::RequestFinished(MethodOf(method), status, elapsed);
  }
};

class registryTraffic final : public http::TransportObserver {
 public:
  void ConnectionOpened(bool tls) override { RegistryConnectionOpened(tls); }
  void RequestSent(bool reused) override { RegistryRequest(reused); }
  void RoundTripFailed(Failure where) override {
    // There is no default branch, so a value outside these three would be counted nowhere.
    switch (where) {
      case Failure::Dial: return ProxyError(ErrorStage::Dial);
      case Failure::Tls: return ProxyError(ErrorStage::Tls);
      case Failure::Send: return ProxyError(ErrorStage::Send);
    }
  }
};

}  // namespace

std::shared_ptr<http_server::Observer> LocalTraffic() { return std::make_shared<localTraffic>(); }

std::shared_ptr<http::TransportObserver> RegistryTraffic() { return std::make_shared<registryTraffic>(); }

}  // namespace metrics
