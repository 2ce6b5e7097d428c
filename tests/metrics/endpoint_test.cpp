#include "metrics/endpoint.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "metrics/health.hpp"
#include "platform/runtime/runtime.hpp"
#include "recorder.hpp"

namespace {

namespace http_server = platform::http_server;

struct Answer {
  int code = 0;
  std::string type;
  std::string body;
};

Answer get(std::string target, std::string method = "GET") {
  test_support::ResponseRecorder recorder;
  http_server::ServerRequest request;
  request.method = std::move(method);
  request.url = boost::urls::parse_origin_form(target).value();
  platform::runtime::RunSync(metrics::Endpoint()(recorder, request));
  return {recorder.Code(), recorder.SentHeader().Get("Content-Type"), recorder.Body()};
}

// One test, in this order: draining cannot be undone.
TEST(EndpointTest, HealthTurnsToDrainingAndMetricsKeepServing) {
  struct Case {
    std::string target, method;
    int code;
    std::string type, body;
  };
  const std::string plain = "text/plain; charset=utf-8";
  for (const Case& c : {Case{"/healthz", "GET", 200, plain, "ok"}, Case{"/healthz?x=1", "HEAD", 200, plain, "ok"},
                        Case{"/nothing", "GET", 404, plain, "404 page not found\n"},
                        Case{"/healthz", "PUT", 405, plain, "405 method not allowed\n"}}) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Answer a = get(c.target, c.method);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.type, c.type);
    EXPECT_EQ(a.body, c.body);
  }
  metrics::SetDraining();
  const Answer health = get("/healthz");
  EXPECT_EQ(health.code, 503);
  EXPECT_EQ(health.body, "draining");
  const Answer scraped = get("/metrics");
  EXPECT_EQ(scraped.code, 200);
  EXPECT_EQ(scraped.type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(scraped.body.find("\n# TYPE slp_requests_total counter\n"), std::string::npos);
}

TEST(EndpointTest, PortsAreDecimalDigitsNamingOneTo65535) {
  struct Case {
    std::string_view text;
    int port;  // 0: refused
  } cases[] = {{"1", 1}, {"9100", 9100}, {"65535", 65535}, {"0", 0},   {"65536", 0}, {"", 0},
               {"-5", 0}, {"+5", 0},     {" 5", 0},        {"5 ", 0}, {"0x10", 0},  {"99999999999", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto port = metrics::ParsePort(c.text);
    if (c.port == 0) {
      ASSERT_FALSE(port);
      EXPECT_EQ(port.Err().Text(), "SLP_METRICS_PORT=\"" + std::string(c.text) + "\": not a port number (1-65535)");
    } else {
      ASSERT_TRUE(port);
      EXPECT_EQ(*port, c.port);
    }
  }
}

}  // namespace
