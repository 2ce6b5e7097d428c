// The registry status check of the real binary against local servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "test_server.hpp"

namespace {

using test_support::Finished;
using test_support::Reply;
using test_support::TempDir;
using test_support::TestServer;

std::string errorLine(const std::string& message) {
  return "E\\d{4} \\d{2}:\\d{2}:\\d{2}\\.\\d{6} [ \\d]{7} slp_main\\.cpp:\\d+\\] " + message + "\n";
}

class StatusCheckTest : public ::testing::Test {
 protected:
  Finished run(const std::string& registry) {
    return test_support::Run({SLP_BINARY, "-registry-addr", registry, "-api-key-id", "id",
                              "-api-key-string", "a2V5", "-request-timeout", "10s"},
                             {{"TMPDIR", tmp.path()}});
  }
  TempDir tmp;
};

TEST_F(StatusCheckTest, NonOkStatusIsReportedWithTheBody) {
  TestServer server([](const auto&) {
    Reply r;
    r.status = 404;
    r.body = "no such registry";
    return r;
  });
  const Finished f = run(server.Url(""));
  EXPECT_EQ(f.exitCode, 1);
  EXPECT_TRUE(std::regex_match(
      f.err, std::regex(errorLine("communication test to registry returned 404\\. resp: no such "
                                  "registry"))))
      << f.err;
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Received()[0].method, "GET");
  EXPECT_EQ(server.Received()[0].target, "/registry/status");
}

TEST_F(StatusCheckTest, OkPassesAndTheAddressIsUsedAsTyped) {
  // A trailing slash and a path stay in the status address.
  TestServer server([](const auto&) { return Reply{}; });
  const Finished f = run(server.Url("/base/"));
  EXPECT_EQ(f.err.find("communica"), std::string::npos) << f.err;
  EXPECT_EQ(f.err.find("communca"), std::string::npos) << f.err;
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Received()[0].target, "/base//registry/status");
}

TEST_F(StatusCheckTest, KeyStringIsHiddenFromTheProcessList) {
  Reply never;
  never.never = true;
  TestServer server([never](const auto&) { return never; });
  test_support::ChildProcess child({SLP_BINARY, "-api-key-string", "c2VjcmV0LWtleQ==",
                                    "-registry-addr", server.Url(""), "-api-key-id", "id"},
                                   {{"TMPDIR", tmp.path()}});
  // Once the status request is out, the options were parsed long ago.
  for (int i = 0; i < 500 && server.RequestCount() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server.RequestCount(), 1u);
  std::string cmdline =
      test_support::ReadFile("/proc/" + std::to_string(child.pid()) + "/cmdline");
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_EQ(cmdline.find("c2VjcmV0"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("-api-key-string **************** -registry-addr"), std::string::npos)
      << cmdline;
}

TEST_F(StatusCheckTest, UnreachableRegistryFailsTheCheck) {
  std::string url;
  std::uint16_t port = 0;
  {
    // Nothing listens on the port once the server is gone.
    TestServer server([](const auto&) { return Reply{}; });
    url = server.Url("");
    port = server.Port();
  }
  const Finished f = run(url);
  EXPECT_EQ(f.exitCode, 1);
  EXPECT_TRUE(std::regex_match(
      f.err, std::regex(errorLine("communcation test to registry failed: ") +
                        errorLine("Get \"" + url + "/registry/status\": dial tcp 127\\.0\\.0\\.1:" +
                                  std::to_string(port) + ": connect: connection refused"))))
      << f.err;
}

}  // namespace
