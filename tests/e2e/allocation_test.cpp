// Heap allocations per proxied small GET, in steady state, held to the
// figure reached. A coroutine frame that outgrows what Asio recycles, or a
// buffer that stops being kept, costs heap calls on every request without
// failing anything else: this is its alarm. It counts, it does not time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "fake_registry.hpp"
#include "raw_client.hpp"
#include "sanitized.hpp"
#include "test_pki.hpp"

namespace {

using test_support::FakeRegistry;
using test_support::RawClient;

std::uint64_t allocationsSoFar(const std::string& counterFile) {
  std::ifstream in(counterFile, std::ios::binary);
  std::uint64_t n = 0;
  in.read(reinterpret_cast<char*>(&n), sizeof n);
  return n;
}

TEST(AllocationTest, SmallGetsStayWithinTheirHeapCalls) {
  if (test_support::kSanitized) GTEST_SKIP() << "the sanitizers bring allocators of their own";
  struct Case {
    const char* name;
    bool tls;
    double most;  // heap calls per request: the figure reached, and room for a stray one
  } cases[] = {
      {"http", false, 5.05},
      {"https", true, 14.1},
  };
  test_support::TempDir tmp;
  test_support::TestCa ca;
  const std::string caFile = tmp.path() + "/ca.pem";
  std::ofstream(caFile) << test_support::CertificatePem(ca.identity().certificate.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ServerOptions options;
    if (c.tls) options = test_support::TlsOptions(ca.Issue("127.0.0.1", {}, {"127.0.0.1"}));
    FakeRegistry registry(test_support::TestRsaKey(), "key-1", options);
    registry.SetOnAuthorized([](const test_support::ReceivedRequest&) {
      test_support::Reply reply;
      reply.fields = {{"Content-Type", "application/octet-stream"}, {"Etag", "\"small\""}};
      reply.body = std::string(100, 's');
      return reply;
    });
    std::vector<std::string> args{SLP_BINARY, "-registry-addr",  registry.BaseUrl(),  "-api-key-id",
                                  "key-1",    "-api-key-string", registry.KeyString()};
    if (c.tls) args.insert(args.end(), {"-cacert", caFile});
    const std::string counterFile = tmp.path() + "/allocations-" + c.name;
    test_support::ChildProcess proxy(args, {{"TMPDIR", tmp.path()},
                                            {"LD_PRELOAD", COUNT_ALLOCATIONS},
                                            {"SLP_COUNT_ALLOCATIONS", counterFile}});
    std::smatch m;
    const std::regex started("Listening on port (\\d+)\n");
    ASSERT_TRUE(proxy.WaitForStderr(
        [&](const std::string& err) { return std::regex_search(err, m, started); },
        std::chrono::seconds(20)));
    RawClient client(std::stoi(m[1].str()));
    auto get = [&client] {
      client.Send("GET /v2/small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      return client.ReadResponse();
    };
    // The first requests make the token, the pooled connection and the
    // buffers that later ones reuse.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(get().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    // The least of a few batches: a stray heap call (the TLS library's own
    // housekeeping, now and then) is not the request path's.
    constexpr int kRequests = 300;
    double perRequest = 1e9;
    for (int batch = 0; batch < 3; ++batch) {
      const std::uint64_t before = allocationsSoFar(counterFile);
      for (int i = 0; i < kRequests; ++i) ASSERT_EQ(get().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
      perRequest = std::min(
          perRequest, static_cast<double>(allocationsSoFar(counterFile) - before) / kRequests);
    }
    RecordProperty(std::string("allocations_per_request_") + c.name, std::to_string(perRequest));
    EXPECT_GT(perRequest, 0) << "nothing counted: the counter was not preloaded";
    EXPECT_LE(perRequest, c.most) << perRequest << " heap calls per request";
  }
}

}  // namespace
