// The health and metrics listener of the real binary: what a known set of
// requests adds to the counts, the loopback guard in front of it, and
// start-up failures over SLP_METRICS_PORT.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "child_process.hpp"
#include "fake_registry.hpp"
#include "raw_client.hpp"
#include "test_pki.hpp"

namespace {

using test_support::FakeRegistry;
using test_support::RawClient;
using test_support::Reply;

// A port nobody listens on now.
int unusedPort() {
  // The address is value-initialised, so sin_port is 0 and the kernel picks a free port at bind.
  // The socket never listens, so closing it leaves the number free to be bound again.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads the buffer's size from length and writes the address's size back, so it must
  // be set before the call.
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Opens a new connection for each request. A HEAD response has no body whatever its Content-Length
// says, so the reader has to be told not to wait for one.
std::string exchangeWith(int port, const std::string& request) {
  RawClient client(port);
  client.Send(request);
  return client.ReadResponse(request.rfind("HEAD", 0) == 0);
}

// The response must hold a complete head; the 4 skips the blank line that ends it.
std::string bodyOf(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

// Every sample of a scrape, by series.
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Lines that start with # are the format's HELP and TYPE lines and carry no sample.
    if (line.empty() || line[0] == '#') continue;
    // The split is at the last space because a label value may hold spaces itself. A line ending
    // in code="200"} 4 gives the series up to the brace and the value 4.
    const auto space = line.rfind(' ');
    // The key is the series as printed, labels included, so a lookup must spell the labels in the
    // same order.
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// Runs the real binary against a fake registry, with the metrics port passed in the environment.
// Members are destroyed in reverse order, so the proxy goes before the registry it talks to and
// the directory it was given.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is picked before the start because it goes into the child's environment and into
    // the pattern that start-up is checked against.
    metricsPort = unusedPort();
    // The body repeats the target, so a test can tell a forwarded request from one the proxy
    // answered itself.
    registry.SetOnAuthorized([](const test_support::ReceivedRequest& r) {
      Reply reply;
      if (r.target.rfind("/missing", 0) == 0) reply.status = 404;
      reply.body = "at " + r.target;
      return reply;
    });
    proxy.emplace(std::vector<std::string>{SLP_BINARY, "-registry-addr", registry.BaseUrl(), "-api-key-id",
                                           "key-1", "-api-key-string", registry.KeyString()},
                  std::map<std::string, std::string>{{"TMPDIR", tmp.path()},
                                                     {"SLP_METRICS_PORT", std::to_string(metricsPort)}});
    // Waits for both listeners, with at most one other line between their two messages. Group 1 is
    // the proxy's port, which the proxy chooses as no -port is given.
    const std::regex started("Listening on port (\\d+)\n(.*\n)?.*Serving health and metrics on 127\\.0\\.0\\.1:" +
                             std::to_string(metricsPort) + "\n");
    std::smatch m;
    ASSERT_TRUE(proxy->WaitForStderr(
        [&](const std::string& err) {
          // A match holds iterators into the string that was searched. Searching the fixture's
          // copy keeps m[1] valid after the wait returns.
          stderrText = err;
          return std::regex_search(stderrText, m, started);
        },
        std::chrono::seconds(20)))
        << stderrText;
    port = std::stoi(m[1].str());
  }

  // Uses EXPECT because ASSERT needs a function that returns void; a bad status is reported and
  // the body is parsed all the same.
  std::map<std::string, double> scrape() {
    const std::string response =
        exchangeWith(metricsPort, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
    return samples(bodyOf(response));
  }

  test_support::TempDir tmp;
  FakeRegistry registry{test_support::TestRsaKey(), "key-1"};
  // Optional because the command line needs the registry's address, so the child can first be
  // built in SetUp.
  std::optional<test_support::ChildProcess> proxy;
  std::string stderrText;
  int port = 0;
  int metricsPort = 0;
};

TEST_F(MetricsTest, KnownRequestsAddExactlyTheirCounts) {
  // Counts are compared as differences between two scrapes. This first scrape is itself a GET
  // answered with 200, so the 4 expected below also shows that scrapes are not counted as proxy
  // requests.
  const auto before = scrape();
  std::size_t sent = 0;
  std::size_t received = 0;
  // Adds up whole messages, head and body, as the local client sees them; the two byte counters
  // must match these sums exactly.
  auto request = [&](const std::string& target) {
    const std::string text = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const std::string response = exchangeWith(port, text);
    sent += text.size();
    received += response.size();
    return response;
  };
  for (const std::string target : {"/v2/a", "/v2/b", "/v2/c"})
    EXPECT_EQ(request(target).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  for (const std::string target : {"/missing/1", "/missing/2"})
    EXPECT_EQ(request(target).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  // A refused token: one exchange for the refusal, the request sent again.
  registry.RevokeAll();
  // The client sees a single 200 although the registry gets the request twice. With the three
  // above that makes four 200s, and six requests with the two 404s.
  EXPECT_EQ(request("/v2/after-revocation").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  const auto after = scrape();

  // A series missing from a scrape counts as 0, since a labelled one may not be printed before its
  // first event. Absent before and 2 after gives 2.
  auto delta = [&](const std::string& series) {
    const auto b = before.find(series);
    const auto a = after.find(series);
    return (a == after.end() ? 0 : a->second) - (b == before.end() ? 0 : b->second);
  };
  struct Case {
    std::string series;
    double delta;
  } cases[] = {
      {"slp_requests_total{method=\"GET\",code=\"200\"}", 4},
      {"slp_requests_total{method=\"GET\",code=\"404\"}", 2},
      {"slp_request_duration_seconds_count", 6},
      {"slp_request_duration_seconds_bucket{le=\"+Inf\"}", 6},
      {"slp_local_bytes_received_total", static_cast<double>(sent)},
      {"slp_local_bytes_sent_total", static_cast<double>(received)},
      {"slp_inflight_requests", 0},
      // The proxy's first exchange, the refused token's replacement.
      {"slp_token_exchanges_total{cause=\"first_use\",result=\"ok\"}", 1},
      {"slp_token_exchanges_total{cause=\"refusal\",result=\"ok\"}", 1},
      {"slp_token_exchanges_total{cause=\"first_use\",result=\"error\"}", 0},
      {"slp_token_exchanges_total{cause=\"refusal\",result=\"error\"}", 0},
      {"slp_auth_retries_total{outcome=\"retried\"}", 1},
      {"slp_auth_retries_total{outcome=\"replayed\"}", 0},
      {"slp_auth_retries_total{outcome=\"handed_back\"}", 0},
      // Two exchanges of two requests each, six requests, one sent again.
      {"slp_registry_connections_opened_total", 1},
      {"slp_tls_handshakes_total", 0},
      {"slp_proxy_errors_total{stage=\"send\"}", 0},
      {"slp_proxy_errors_total{stage=\"token\"}", 0},
  };
  // The values are whole numbers far below 2^53, which a double holds exactly, so plain equality
  // is enough.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.series);
    EXPECT_EQ(delta(c.series), c.delta);
  }
  // Two exchanges of two requests make 4; six requests and the one sent again make 7. The sum of
  // both series is checked, so the split by reuse is left open.
  EXPECT_EQ(delta("slp_registry_requests_total{reused=\"false\"}") +
                delta("slp_registry_requests_total{reused=\"true\"}"),
            4 + 7);
  // This is a gauge, so its value is checked and not its difference: the one connection opened is
  // back in the pool.
  EXPECT_EQ(after.at("slp_registry_idle_connections"), 1);
  // SLP_VERSION must be a string literal, as it is joined with its neighbours at compile time.
  EXPECT_EQ(after.count("slp_build_info{version=\"" SLP_VERSION "\"}"), 1u);
  // Start-up's client is not the proxy's: nothing of it is counted.
  EXPECT_EQ(before.at("slp_registry_requests_total{reused=\"false\"}") +
                before.at("slp_registry_requests_total{reused=\"true\"}"),
            0);

  // One line per exchange of the proxy's client, never the token.
  const auto finished = (proxy->Signal(SIGTERM), proxy->Wait());
  const std::regex line("I.* client_events\\.cpp:\\d+\\] session token exchange (for first use|after a 401 "
                        "refusal) took \\d+\\.\\dms: ok\n");
  // Counts the matches by walking from the first to the default-constructed iterator, which marks
  // the end.
  const auto lines = std::distance(std::sregex_iterator(finished.err.begin(), finished.err.end(), line),
                                   std::sregex_iterator());
  EXPECT_EQ(lines, 2) << finished.err;
  EXPECT_NE(finished.err.find("session token exchange after a 401 refusal took"), std::string::npos);
  // Token 1 went to start-up's client, 2 to the proxy's first exchange and 3 to the replacement.
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(finished.err.find(FakeRegistry::TokenFor(n)), std::string::npos);
}

TEST_F(MetricsTest, HealthTurnsToDrainingWhenAStopBegins) {
  // Replaces the fixture's handler. The reply stalls partway through its 1 MiB body, which keeps
  // the request in flight and so holds the stop open.
  registry.SetOnAuthorized([](const test_support::ReceivedRequest&) {
    Reply reply;
    reply.body = std::string(1 << 20, 'b');
    reply.stallMidBody = true;
    return reply;
  });
  test_support::RawClient stuck(port);
  stuck.Send("GET /stuck HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Having the head proves that the request is in flight before the signal is sent.
  EXPECT_EQ(stuck.ReadHead().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  const std::string health = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  EXPECT_EQ(bodyOf(exchangeWith(metricsPort, health)), "ok");

  proxy->Signal(SIGTERM);
  // Signals arrive asynchronously; without this wait the next health request could still be
  // answered with ok.
  ASSERT_TRUE(proxy->WaitForStderr(
      [](const std::string& err) { return err.find("] Stopping: 1 requests in flight") != std::string::npos; },
      std::chrono::seconds(10)));
  const std::string draining = exchangeWith(metricsPort, health);
  EXPECT_EQ(draining.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << draining;
  EXPECT_EQ(bodyOf(draining), "draining");
  // The stalled request would hold up an orderly stop, so a second SIGTERM ends the process. Wait
  // then reports the signal and not an exit code.
  proxy->Signal(SIGTERM);
  EXPECT_EQ(proxy->Wait().signal, SIGTERM);
}

TEST_F(MetricsTest, HealthMetricsAndTheLoopbackGuard) {
  // The text in contains may be in the head or the body; a leading blank line, as in the first
  // case, pins it to the start of the body.
  struct Case {
    std::string request, statusLine, contains;
  } cases[] = {
      {"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK", "\r\n\r\nok"},
      {"GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200 OK",
       "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"},
      {"GET /metrics HTTP/1.1\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 403 Forbidden", "loopback"},
      {"GET /healthz HTTP/1.1\r\nHost: localhost\r\nOrigin: http://evil.example\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "loopback"},
      {"GET /v2/ HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 404 Not Found", "404"},
      {"POST /metrics HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", "Allow: GET, HEAD\r\n"},
  };
  // The count must stay the same over all the cases, the 404 for /v2/ included: this listener
  // forwards nothing.
  const std::size_t before = registry.server().RequestCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string response = exchangeWith(metricsPort, c.request);
    EXPECT_EQ(response.rfind(c.statusLine + "\r\n", 0), 0u) << response;
    EXPECT_NE(response.find(c.contains), std::string::npos) << response;
  }
  EXPECT_EQ(registry.server().RequestCount(), before);

  // The proxy's own listener forwards every path, these two included.
  for (const std::string target : {"/metrics", "/healthz"}) {
    // The fixture's handler wrote this body, so the request did reach the registry.
    const std::string response = exchangeWith(port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(bodyOf(response), "at " + target);
  }
}

TEST(MetricsStartTest, ABadPortEndsStartUp) {
  test_support::TempDir tmp;
  FakeRegistry registry{test_support::TestRsaKey(), "key-1"};
  // The registry is listening on this port, so the bind is sure to fail.
  const std::string taken = std::to_string(registry.server().Port());
  // The value goes into the environment as it is, while error is a regular expression, hence the
  // escaped parentheses and dots. The numbers sit just outside the range at both ends, and "80 "
  // shows that trailing characters are refused too.
  struct Case {
    std::string value, error;
  } cases[] = {
      {"abc", "SLP_METRICS_PORT=\"abc\": not a port number \\(1-65535\\)"},
      {"0", "SLP_METRICS_PORT=\"0\": not a port number \\(1-65535\\)"},
      {"65536", "SLP_METRICS_PORT=\"65536\": not a port number \\(1-65535\\)"},
      {"-1", "SLP_METRICS_PORT=\"-1\": not a port number \\(1-65535\\)"},
      {"80 ", "SLP_METRICS_PORT=\"80 \": not a port number \\(1-65535\\)"},
      {taken, "failed starting metrics listener: listen tcp 127\\.0\\.0\\.1:" + taken +
                  ": bind: address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto finished = test_support::Run(
        {SLP_BINARY, "-registry-addr", registry.BaseUrl(), "-api-key-id", "key-1", "-api-key-string",
         registry.KeyString()},
        {{"TMPDIR", tmp.path()}, {"SLP_METRICS_PORT", c.value}});
    EXPECT_EQ(finished.exitCode, 1);
    // The pattern ends with the line end and $, so the error must be the last thing printed.
    EXPECT_TRUE(std::regex_search(finished.err,
                                  std::regex("slp_main\\.cpp:\\d+\\] failed running metrics: \nE.* "
                                             "slp_main\\.cpp:\\d+\\] " +
                                             c.error + "\n$")))
        << finished.err;
    EXPECT_EQ(finished.err.find("Started proxy"), std::string::npos) << finished.err;
  }
}

}  // namespace
