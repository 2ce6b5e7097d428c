// The whole program out of file descriptors: a burst of held-open clients
// uses them all up, and the proxy must live through it without spinning and
// serve again once the clients are gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "fake_registry.hpp"
#include "raw_client.hpp"

namespace {

using test_support::FakeRegistry;
using test_support::RawClient;

// prlimit (util-linux) starts the proxy in its own process with the limit set.
constexpr const char* kPrlimit = "/usr/bin/prlimit";
// Far fewer descriptors than clients, which hold theirs open.
constexpr const char* kDescriptorLimit = "--nofile=64:64";
constexpr int kClients = 100;

struct ProcessStat {
  char state = '?';         // 'Z' once it has ended
  double cpuSeconds = 0;    // user and system time
};

std::optional<ProcessStat> readStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks; the fields after it
  // are the state (3rd), then utime and stime (14th and 15th).
  const auto name = text.rfind(')');
  if (name == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(name + 1));
  ProcessStat stat;
  fields >> stat.state;
  std::string skipped;
  for (int field = 4; field <= 13; ++field) fields >> skipped;
  long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return std::nullopt;
  stat.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return stat;
}

// UBSan checks the object of a virtual call through a pipe of its own, which
// a process out of descriptors cannot make, and then reports a sound object
// as a bad one. Those reports are suppressed for the proxy (in builds
// without UBSan the variable is not read); the other options stay as given.
std::string ubsanOptions(const std::string& dir) {
  const std::string suppressions = dir + "/ubsan.supp";
  std::ofstream(suppressions) << "vptr:*\n";
  const char* given = std::getenv("UBSAN_OPTIONS");
  return (given && *given ? std::string(given) + ":" : "") + "suppressions=" + suppressions;
}

bool alive(pid_t pid) {
  const auto stat = readStat(pid);
  return stat && stat->state != 'Z';
}

TEST(DescriptorTest, ProxyOutOfDescriptorsLivesIdlesAndServesAgain) {
  ASSERT_EQ(::access(kPrlimit, X_OK), 0) << kPrlimit << " (util-linux) is needed";
  test_support::TempDir tmp;
  FakeRegistry registry{test_support::TestRsaKey(), "key-1"};
  test_support::ChildProcess proxy(
      {kPrlimit, kDescriptorLimit, "--", SLP_BINARY, "-registry-addr", registry.BaseUrl(),
       "-api-key-id", "key-1", "-api-key-string", registry.KeyString()},
      {{"TMPDIR", tmp.path()}, {"UBSAN_OPTIONS", ubsanOptions(tmp.path())}});
  std::string err;
  auto stderrSoFar = [&](const std::string& text) {
    err = text;
    return false;
  };
  std::smatch m;
  const std::regex started("Listening on port (\\d+)\n");
  ASSERT_TRUE(proxy.WaitForStderr(
      [&](const std::string& text) { return std::regex_search(text, m, started); },
      std::chrono::seconds(20)));
  const int port = std::stoi(m[1].str());

  // The clients' connections take up every descriptor the proxy has (the
  // rest wait to be accepted) before any request is sent, so that each
  // request needs a registry connection that cannot be had: the failed dials
  // (of the token exchange, then of the requests) are the first error lines
  // of the process, and their log file cannot be made.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawClient>(port));
  EXPECT_TRUE(proxy.WaitForStderr(
      [](const std::string& text) { return text.find("http: Accept error") != std::string::npos; },
      std::chrono::seconds(10)));
  for (auto& client : clients) client->Send("GET /burst HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(proxy.WaitForStderr(
      [](const std::string& text) { return text.find("\nE") != std::string::npos; },
      std::chrono::seconds(10)));
  // A second for the requests that were accepted to be answered (502).
  proxy.WaitForStderr(stderrSoFar, std::chrono::seconds(1));
  ASSERT_TRUE(alive(proxy.pid())) << err;

  // Still out of descriptors (the clients hold theirs, more wait to be
  // accepted): the proxy must wait, not spin.
  const auto before = readStat(proxy.pid());
  proxy.WaitForStderr(stderrSoFar, std::chrono::seconds(5));
  const auto after = readStat(proxy.pid());
  ASSERT_TRUE(before && after && after->state != 'Z') << err;
  const double cpu = after->cpuSeconds - before->cpuSeconds;
  RecordProperty("cpu_seconds_in_5s_exhausted", std::to_string(cpu));
  EXPECT_LT(cpu, 0.5) << "CPU seconds over 5 s while out of descriptors";

  // Once the clients are gone, the requests left waiting to be accepted run
  // (to clients that no longer listen) and may still take the descriptors
  // for a moment; ordinary requests get through again soon after.
  clients.clear();
  std::string response;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    RawClient client(port);
    client.Send("GET /after HTTP/1.1\r\nHost: localhost\r\n\r\n");
    response = client.ReadResponse();
    if (response.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;

  proxy.WaitForStderr(stderrSoFar, std::chrono::milliseconds(0));
  EXPECT_TRUE(alive(proxy.pid())) << err;
  EXPECT_EQ(err.find("log: exiting because of error"), std::string::npos) << err;
}

}  // namespace
