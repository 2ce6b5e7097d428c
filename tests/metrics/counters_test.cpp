/*
 * Checks the metrics by scraping them as text and comparing the values found there. One helper
 * maps each series, labels included, to its value, and another reads a value as a number. The
 * counters belong to the whole process and are not reset, so the threaded test scrapes before and
 * after its work and compares the differences.
 */
#include "metrics/counters.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Every sample line of a scrape, by series.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space, so a space inside a label value does not split the series.
    // "slp_inflight_requests 2" gives the series name and "2".
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

double value(const std::map<std::string, std::string>& s, const std::string& series) {
  const auto it = s.find(series);
  // A series absent from the scrape counts as 0, so a difference can be taken even if it first
  // appears after the work.
  return it == s.end() ? 0 : std::stod(it->second);
}

TEST(CountersTest, MethodsOutsideTheStandardSetShareOneLabel) {
  // The match is exact in case: "get" falls under "other" just as an unknown or empty method does,
  // which keeps the number of label values fixed.
  struct Case {
    std::string_view method, label;
  } cases[] = {{"GET", "GET"}, {"PATCH", "PATCH"}, {"get", "other"}, {"BREW", "other"}, {"", "other"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(metrics::MethodLabel(metrics::MethodOf(c.method)), c.label);
  }
}

// Counts from several threads add up in one scrape, by the labels they name.
TEST(CountersTest, CountsFromEveryThreadAreSummed) {
  metrics::Enable("1.2.3");
  const auto before = samples(metrics::Scrape());
  // Each run starts four requests and finishes three, so two threads leave 2 in flight.
  auto work = [] {
    metrics::LocalConnectionOpened();
    metrics::RequestStarted();
    metrics::RequestFinished(metrics::MethodOf("GET"), 200, 2ms);
    metrics::RequestStarted();
    metrics::RequestFinished(metrics::MethodOf("MKCOL"), 404, 20s);
    metrics::RequestStarted();
    // Both values lie outside the usual range: code 999 is counted as "9xx", and 400 s is beyond
    // the 300 s bucket, so it shows only in +Inf.
    metrics::RequestFinished(metrics::MethodOf("GET"), 999, 400s);
    metrics::LocalBytesReceived(10);
    metrics::LocalBytesSent(7);
    metrics::RegistryConnectionOpened(true);
    metrics::RegistryRequest(true);
    metrics::TokenExchange(metrics::ExchangeCause::Refusal, false);
    metrics::AuthRetried(metrics::AuthRetry::HandedBack);
    metrics::ProxyError(metrics::ErrorStage::Copy);
    metrics::RequestStarted();  // still in flight
  };
  std::thread a(work), b(work);
  // Both threads have ended before the scrape, so their counts must outlive them.
  a.join();
  b.join();
  const auto after = samples(metrics::Scrape());
  auto delta = [&](const std::string& series) { return value(after, series) - value(before, series); };
  // Each expected value is twice what one run adds. Buckets are cumulative: the 2 ms requests give
  // 2 at 0.0025, the 20 s ones raise it to 4 at 30, and the 400 s ones to 6 at +Inf.
  struct Case {
    std::string series;
    double delta;
  } cases[] = {
      {"slp_requests_total{method=\"GET\",code=\"200\"}", 2},
      {"slp_requests_total{method=\"other\",code=\"404\"}", 2},
      {"slp_requests_total{method=\"GET\",code=\"9xx\"}", 2},
      {"slp_request_duration_seconds_bucket{le=\"0.001\"}", 0},
      {"slp_request_duration_seconds_bucket{le=\"0.0025\"}", 2},
      {"slp_request_duration_seconds_bucket{le=\"30\"}", 4},
      {"slp_request_duration_seconds_bucket{le=\"300\"}", 4},
      {"slp_request_duration_seconds_bucket{le=\"+Inf\"}", 6},
      {"slp_request_duration_seconds_count", 6},
      {"slp_request_duration_seconds_sum", 2 * (0.002 + 20 + 400)},
      {"slp_local_bytes_received_total", 20},
      {"slp_local_bytes_sent_total", 14},
      {"slp_inflight_requests", 2},
      {"slp_local_connections", 2},
      {"slp_registry_connections_opened_total", 2},
      {"slp_tls_handshakes_total", 2},
      {"slp_registry_requests_total{reused=\"true\"}", 2},
      {"slp_registry_requests_total{reused=\"false\"}", 0},
      {"slp_token_exchanges_total{cause=\"refusal\",result=\"error\"}", 2},
      {"slp_token_exchanges_total{cause=\"first_use\",result=\"ok\"}", 0},
      {"slp_auth_retries_total{outcome=\"handed_back\"}", 2},
      {"slp_proxy_errors_total{stage=\"copy\"}", 2},
      {"slp_proxy_errors_total{stage=\"dial\"}", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.series);
    // The duration sum is a fraction that went through text, so it is compared with a tolerance.
    EXPECT_NEAR(delta(c.series), c.delta, 1e-6);
  }
  EXPECT_EQ(after.at("slp_build_info{version=\"1.2.3\"}"), "1");
  // Large enough to tell seconds since the Unix epoch from an uptime or a zero.
  EXPECT_GT(value(after, "process_start_time_seconds"), 1.6e9);
}

}  // namespace
