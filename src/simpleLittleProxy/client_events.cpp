/*
 * Turns a client's token events into log lines and metric counts. An exchange is logged whether or
 * not metrics are on, while the outcome of a refusal is only counted. The events object holds no
 * state of its own, and the wording of the line is built apart from the logging.
 */
#include "simpleLittleProxy/client_events.hpp"

#include <cstdio>

#include "metrics/counters.hpp"
#include "platform/log/log.hpp"

namespace simpleLittleProxy {

namespace {

using Events = api_keys::Events;

// Stays in milliseconds however long the time: 3140000 ns gives "3.1ms", two seconds "2000.0ms".
// The largest 64-bit count has 13 digits before the point, so the buffer holds it.
std::string millis(std::chrono::nanoseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fms", static_cast<double>(d.count()) / 1e6);
  return buf;
}

class proxyEvents final : public Events {
 public:
  void Exchanged(Cause cause, std::chrono::nanoseconds took, const platform::errors::Error& failure) override {
    platform::log::Info(exchangeLogLine(cause, took, failure));
    if (!metrics::Enabled()) return;
    metrics::TokenExchange(cause == Cause::FirstUse ? metrics::ExchangeCause::FirstUse
                                                    : metrics::ExchangeCause::Refusal,
                           !failure);
    // A failed exchange is counted twice: above as an exchange without success, and here as an
    // error of the token stage.
    if (failure) metrics::ProxyError(metrics::ErrorStage::Token);
  }

  void Refused(AfterRefusal outcome) override {
    if (!metrics::Enabled()) return;
    // There is no default, so an outcome without a case here would be counted nowhere.
    switch (outcome) {
      case AfterRefusal::Retried: return metrics::AuthRetried(metrics::AuthRetry::Retried);
      case AfterRefusal::Replayed: return metrics::AuthRetried(metrics::AuthRetry::Replayed);
      case AfterRefusal::HandedBack: return metrics::AuthRetried(metrics::AuthRetry::HandedBack);
    }
  }
};

}  // namespace

std::shared_ptr<Events> proxyClientEvents() { return std::make_shared<proxyEvents>(); }

std::string exchangeLogLine(Events::Cause cause, std::chrono::nanoseconds took,
                            const platform::errors::Error& failure) {
  std::string line = cause == Events::Cause::FirstUse ? "session token exchange for first use took "
                                                      : "session token exchange after a 401 refusal took ";
  line += millis(took);
  // A refused hand request fails with an empty text; its status was logged.
  if (!failure)
    line += ": ok";
  else if (failure.Text().empty())
    line += ": failed";
  else
    line += ": failed: " + failure.Text();
  return line;
}

}  // namespace simpleLittleProxy
