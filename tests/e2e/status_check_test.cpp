// The registry status check of the real binary against local servers.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "fake_registry.hpp"
#include "shown_command_line.hpp"
#include "test_pki.hpp"
#include "test_server.hpp"

namespace {

using test_support::FakeRegistry;
using test_support::Finished;
using test_support::Reply;
using test_support::TempDir;
using test_support::TestServer;

// The message is a pattern, not plain text, which is why callers write `404\\.` for a literal dot.
std::string errorLine(const std::string& message) {
  return "E\\d{4} \\d{2}:\\d{2}:\\d{2}\\.\\d{6} [ \\d]{7} slp_main\\.cpp:\\d+\\] " + message + "\n";
}

std::string infoLine(const std::string& message) {
  return "I\\d{4} \\d{2}:\\d{2}:\\d{2}\\.\\d{6} [ \\d]{7} factory\\.cpp:\\d+\\] " + message + "\n";
}

// Each test gets its own log directory and its own fake registry, so request counts and token
// numbers start afresh.
class StatusCheckTest : public ::testing::Test {
 protected:
  // Runs the program to its end, so it suits only the tests in which the check fails. After a
  // passed check the proxy keeps serving, and those tests use ChildProcess directly.
  Finished run(const std::string& registry, const std::string& keyString) {
    return test_support::Run({SLP_BINARY, "-registry-addr", registry, "-api-key-id", "key-1",
                              "-api-key-string", keyString, "-request-timeout", "10s"},
                             {{"TMPDIR", tmp.path()}});
  }
  // Even a test that points at another address needs a key that decodes, or start-up would end
  // before the first connection.
  Finished run(const std::string& registry) { return run(registry, fake.KeyString()); }

  TempDir tmp;
  // Holds the API key; tests that need no registry of their own still use its key.
  FakeRegistry fake{test_support::TestRsaKey(), "key-1"};
};

TEST_F(StatusCheckTest, NonOkStatusIsReportedWithTheBody) {
  // This reply is given once the token exchange has succeeded, so the 404 belongs to the status
  // request and not to the hand or shake.
  fake.SetOnAuthorized([](const auto&) {
    Reply r;
    r.status = 404;
    r.body = "no such registry";
    return r;
  });
  const Finished f = run(fake.BaseUrl());
  EXPECT_EQ(f.exitCode, 1);
  EXPECT_TRUE(std::regex_match(
      f.err, std::regex(infoLine("Default http client using API Key authentication") +
                        errorLine("communication test to registry returned 404\\. resp: no such "
                                  "registry"))))
      << f.err;
  const auto received = fake.server().Received();
  // Hand and shake come first, which puts the status request at index 2. The ASSERT guards the
  // indexing below, and TokenFor(1) is the token of the first exchange.
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[2].method, "GET");
  EXPECT_EQ(received[2].target, "/registry/status");
  EXPECT_EQ(received[2].Field("Authorization"), "Bearer " + FakeRegistry::TokenFor(1));
}

TEST_F(StatusCheckTest, RegistryRefusingEveryTokenFailsTheCheck) {
  fake.SetOnAuthorized([](const auto&) {
    Reply r;
    r.status = 401;
    return r;
  });
  const Finished f = run(fake.BaseUrl());
  EXPECT_EQ(f.exitCode, 1);
  // The client answers a refusal with a fresh token and gives up after the second one, hence the 2
  // in the message. A search is enough because the info line comes first.
  EXPECT_TRUE(std::regex_search(f.err, std::regex(errorLine("communcation test to registry failed: ") +
                                                  errorLine("exceeded 2 authentication retries"))))
      << f.err;
}

TEST_F(StatusCheckTest, UndecodableKeyStringEndsBeforeAnyRequest) {
  // `!` is not in the base64 alphabet, so decoding fails while the client is being built. Nothing
  // has been sent by then, which the request count of 0 confirms.
  const Finished f = run(fake.BaseUrl(), "not-base64!");
  EXPECT_EQ(f.exitCode, 1);
  EXPECT_TRUE(std::regex_match(
      f.err,
      std::regex(infoLine("Default http client using API Key authentication") +
                 "E.* key_string\\.cpp:\\d+\\] failed decoding private key: [^\n]+\n" +
                 "E.* factory\\.cpp:\\d+\\] failed creating API Key HTTP Client\\.Error: API Key "
                 "Client cannot be initialized: failed decoding private key\n")))
      << f.err;
  EXPECT_EQ(fake.server().RequestCount(), 0u);
}

TEST_F(StatusCheckTest, OkPassesAndTheAddressIsUsedAsTyped) {
  // A trailing slash and a path stay in the status address; the proxy then
  // serves the registry's scheme and host alone.
  test_support::ChildProcess child({SLP_BINARY, "-registry-addr", fake.BaseUrl() + "/base/",
                                    "-api-key-id", "key-1", "-api-key-string", fake.KeyString()},
                                   {{"TMPDIR", tmp.path()}});
  // The announced address lacks the /base/ that was typed. The port is left open because the test
  // does not set one.
  const std::string started = "] Started proxy for " + fake.BaseUrl() + ". Listening on port ";
  EXPECT_TRUE(child.WaitForStderr(
      [&](const std::string& err) { return err.find(started) != std::string::npos; },
      std::chrono::seconds(20)));
  // The status path is appended to the typed address without joining slashes: "/base/" plus
  // "/registry/status" gives "/base//registry/status". The exchange paths start at the host and
  // ignore /base/.
  EXPECT_EQ(fake.Targets(),
            (std::vector<std::string>{"/tap/v1/hand", "/tap/v1/shake", "/base//registry/status"}));
}

TEST_F(StatusCheckTest, KeyFileTakesPrecedenceOverTheKeyString) {
  const std::string keyFile = tmp.path() + "/key.pem";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child starts and reads it.
  std::ofstream(keyFile) << test_support::TraditionalPrivateKeyPem(test_support::TestRsaKey().get());
  // "ignored" is no usable key, so the exchange can succeed only with the key from the file.
  test_support::ChildProcess child({SLP_BINARY, "-registry-addr", fake.BaseUrl(), "-api-key-id",
                                    "key-1", "-api-key-string", "ignored", "-api-key-file", keyFile},
                                   {{"TMPDIR", tmp.path()}});
  EXPECT_TRUE(child.WaitForStderr(
      [](const std::string& err) { return err.find("] Started proxy for ") != std::string::npos; },
      std::chrono::seconds(20)));
  // The signal must wait for the "Started proxy" line. Sent earlier, it could end the child before
  // the status request, and the target list below would be short.
  child.Signal(SIGTERM);
  const Finished f = child.Wait();
  EXPECT_TRUE(std::regex_search(
      f.err, std::regex("I\\d{4} [^\n]* slp_main\\.cpp:\\d+\\] Using api key file at " + keyFile + "\n")))
      << f.err;
  EXPECT_EQ(fake.Targets(),
            (std::vector<std::string>{"/tap/v1/hand", "/tap/v1/shake", "/registry/status"}));
}

TEST_F(StatusCheckTest, KeyStringIsHiddenFromTheProcessList) {
  Reply never;
  // A server that never answers holds the child in its first request, so the process is still
  // alive when its command line is read.
  never.never = true;
  TestServer server([never](const auto&) { return never; });
  const std::string key = fake.KeyString();
  test_support::ChildProcess child({SLP_BINARY, "-api-key-string", key,
                                    "-registry-addr", server.Url(""), "-api-key-id", "id"},
                                   {{"TMPDIR", tmp.path()}});
  // Once the status request is out, the options were parsed long ago.
  for (int i = 0; i < 500 && server.RequestCount() == 0; ++i) {
    // Polls for at most 500 times 10 ms, about 5 seconds, and stops as soon as a request arrives.
    // If none does, the ASSERT below ends the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server.RequestCount(), 1u);
  const std::string cmdline = test_support::ShownCommandLine(child.pid());
  // Looking for the first 16 characters also catches a key that is shown only in part.
  EXPECT_EQ(cmdline.find(key.substr(0, 16)), std::string::npos) << cmdline;
  // The mask has one asterisk per key character, so the length stays the same. Matching the
  // options on both sides shows that only the value was overwritten.
  EXPECT_NE(cmdline.find("-api-key-string " + std::string(key.size(), '*') + " -registry-addr"),
            std::string::npos)
      << cmdline;
}

TEST_F(StatusCheckTest, PortBeyondSixteenBitsFailsTheCheck) {
  // 99999 once wrapped to another port; the longer one ended the process
  // from inside the dial.
  for (const std::string port : {"99999", "123456789012345678901234567890"}) {
    SCOPED_TRACE(port);
    const std::string url = "http://127.0.0.1:" + port;
    const Finished f = run(url);
    // A signal of 0 together with exit code 1 means the process reported the error and left by
    // itself rather than being killed.
    EXPECT_EQ(f.signal, 0);
    EXPECT_EQ(f.exitCode, 1);
    EXPECT_TRUE(std::regex_search(
        f.err, std::regex(errorLine("communcation test to registry failed: ") +
                          errorLine("Get \"http://127\\.0\\.0\\.1:" + port +
                                    "/registry/status\": dial tcp: address " + port + ": invalid port") +
                          "$")))
        << f.err;
  }
}

TEST_F(StatusCheckTest, UnreachableRegistryFailsTheCheck) {
  std::string url;
  std::uint16_t port = 0;
  {
    // Nothing listens on the port once the server is gone.
    TestServer server([](const auto&) { return Reply{}; });
    // Address and port are copied out before the block ends, because the server is destroyed there
    // and the port becomes free again.
    url = server.Url("");
    port = server.Port();
  }
  const Finished f = run(url);
  EXPECT_EQ(f.exitCode, 1);
  // The message names the target twice, once as the URL requested and once as the address dialled,
  // so both are built from the values saved above.
  EXPECT_TRUE(std::regex_search(
      f.err, std::regex(errorLine("communcation test to registry failed: ") +
                        errorLine("Get \"" + url + "/registry/status\": dial tcp 127\\.0\\.0\\.1:" +
                                  std::to_string(port) + ": connect: connection refused") + "$")))
      << f.err;
}

}  // namespace
