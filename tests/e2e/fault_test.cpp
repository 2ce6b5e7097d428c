// The real slp against a registry that misbehaves and tools that do: bodies
// reset or cut after the head, a registry that restarts, pooled connections
// closed just as they are reused, tokens refused before the body is read or
// revoked under load, tools that vanish mid-transfer or come by the
// thousand. Each slp keeps its log directory and standard error, and no
// secret may show up in either.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "crowd.hpp"
#include "fake_registry.hpp"
#include "process_resources.hpp"
#include "raw_client.hpp"
#include "sanitized.hpp"
#include "test_pki.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Crc32;
using test_support::FakeRegistry;
using test_support::PatternBytes;
using test_support::RawClient;
using test_support::ReceivedRequest;
using test_support::Reply;

using test_support::kSanitized;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
// slp's default -max-idle-connection-per-host.
constexpr int kIdleLimit = 50;
constexpr std::string_view kSendFailed = "proxy failed sending request";
constexpr std::string_view kCopyFailedLine = "error while copying proxied request body. Error: ";
constexpr std::string_view kProxyFailedLine = "failed proxying response. Error: ";

// An answer as a local tool sees it.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;  // chunk lines removed
};

Answer parse(const std::string& response) {
  Answer a;
  const std::size_t end = response.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.head = response.substr(0, end + 4);
  a.status = a.head.size() > 12 ? std::atoi(a.head.c_str() + 9) : 0;
  a.body = response.substr(end + 4);
  if (a.head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) a.body = test_support::Dechunk(a.body);
  return a;
}

// Whether a chunked body, chunk lines included, reaches its last chunk.
bool lastChunkArrived(std::string_view chunked) {
  for (;;) {
    const std::size_t eol = chunked.find("\r\n");
    if (eol == std::string_view::npos) return false;
    std::size_t size = 0;
    try {
      size = std::stoul(std::string(chunked.substr(0, eol)), nullptr, 16);
    } catch (const std::exception&) {
      return false;
    }
    if (size == 0) return chunked.substr(eol + 2).starts_with("\r\n");
    if (chunked.size() < eol + 2 + size + 2) return false;
    chunked.remove_prefix(eol + 2 + size + 2);
  }
}

// Whether a response that ended with its connection shows that its body is
// incomplete: a declared length not reached, or chunks without the last.
bool endsVisiblyShort(const std::string& head, const std::string& rawBody) {
  static const std::regex length("\r\nContent-Length: (\\d+)\r\n", std::regex::icase);
  std::smatch m;
  if (std::regex_search(head, m, length)) return rawBody.size() < std::stoul(m[1].str());
  if (head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) return !lastChunkArrived(rawBody);
  return false;  // ended by the connection: a short body looks whole
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::size_t countOf(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Runs curl, which a test may use as the local tool.
struct CurlResult {
  int exitCode = -1;
  int status = 0;
  std::string headers;
  std::string body;
  std::string err;
  std::string Describe() const {
    return "curl exit " + std::to_string(exitCode) + ", status " + std::to_string(status) + ", " + err +
           "\n" + headers + body.substr(0, 200);
  }
};

class FaultTest : public ::testing::Test {
 protected:
  // Children inherit the limit: slp and this process both hold a descriptor
  // per concurrent connection, and more per registry connection.
  static void SetUpTestSuite() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  }

  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "slp-fault-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    keyPem = test_support::TraditionalPrivateKeyPem(test_support::TestRsaKey().get());
    keyFile = dir + "/key.pem";
    std::ofstream(keyFile, std::ios::binary) << keyPem;
    ASSERT_NO_FATAL_FAILURE(startProxy());
  }

  void TearDown() override {
    stopProxy();
    expectNoSecretLogged();
    if (HasFailure()) {
      std::cout << "slp's logs and standard error are kept in " << dir << "\n";
    } else {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }

  // Starts slp with the key file; its log files go to a directory of their
  // own and its standard error to a file, so that a test need not keep
  // reading it and every byte stays for the secrets check.
  void startProxy() {
    const std::string n = std::to_string(++started);
    logDir = dir + "/logs-" + n;
    proxyEnvironment["TMPDIR"] = logDir;
    std::filesystem::create_directory(logDir);
    stderrPath = dir + "/stderr-" + n + ".txt";
    proxy.emplace(std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>'" + stderrPath + "'", SLP_BINARY,
                                           "-registry-addr", registry.BaseUrl(), "-api-key-id", "key-1",
                                           "-api-key-file", keyFile},
                  proxyEnvironment);
    const std::regex listening("Listening on port (\\d+)\n");
    ASSERT_TRUE(waitForStderr(
        [&](const std::string& err) {
          std::smatch m;
          if (!std::regex_search(err, m, listening)) return false;
          port = std::stoi(m[1].str());
          return true;
        },
        30s))
        << stderrText();
  }

  void stopProxy() {
    if (!proxy) return;
    // A stop flushes the log files, so the check sees every line. Nothing
    // is under way by now, so the drain ends at once and in order.
    proxy->Signal(SIGTERM);
    const auto finished = proxy->Wait();
    EXPECT_EQ(finished.exitCode, 0) << "slp ended before the test did, or not in order: exit " << finished.exitCode
                                    << ", signal " << finished.signal << "\n"
                                    << stderrText().substr(0, 4000);
    proxy.reset();
  }

  std::string stderrText() const { return test_support::ReadFile(stderrPath); }

  bool waitForStderr(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (done(stderrText())) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  // The API key in each form slp holds it, every session token the
  // registry issued, and the deciphered secret.
  std::vector<std::pair<std::string, std::string>> secrets() const {
    std::vector<std::pair<std::string, std::string>> all{{"the API key string", registry.KeyString()}};
    std::istringstream lines(keyPem);
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
      ++n;
      // Short last lines ("Ag==") could match by chance.
      if (line.rfind("-----", 0) != 0 && line.size() >= 32) all.push_back({"line " + std::to_string(n) + " of the PEM", line});
    }
    for (const auto& token : registry.IssuedTokens()) all.push_back({"a session token", token});
    const std::string& secret = registry.Secret();
    all.push_back({"the secret", secret});
    // The part of the secret that no escaping changes.
    all.push_back({"the secret's stem", secret.substr(0, secret.find_first_of("\"<&>\n\\"))});
    return all;
  }

  void expectNoSecretLogged() {
    const auto searched = secrets();
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.is_symlink() || entry.path() == keyFile) continue;
      ++files;
      const std::string text = test_support::ReadFile(entry.path().string());
      for (const auto& [name, secret] : searched) {
        EXPECT_EQ(text.find(secret), std::string::npos) << name << " is in " << entry.path();
      }
    }
    // At least standard error and an INFO log.
    EXPECT_GE(files, 2);
  }

  Answer exchange(const std::string& request) {
    RawClient client(port);
    client.Send(request);
    return parse(client.ReadResponse(request.rfind("HEAD", 0) == 0));
  }

  Answer get(const std::string& target) {
    return exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }

  // A tool reads the head and a mebibyte of a large answer, then goes away:
  // slp logs the broken copy and serves on.
  void abandonDownload(const std::string& target) {
    const std::size_t copyFailures = countOf(stderrText(), kCopyFailedLine);
    {
      RawClient download(port);
      download.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: identity\r\n\r\n");
      EXPECT_EQ(download.ReadHead().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
      EXPECT_EQ(download.Read(1 * kMiB).size(), 1 * kMiB);
    }
    EXPECT_TRUE(
        waitForStderr([&](const std::string& err) { return countOf(err, kCopyFailedLine) > copyFailures; }, 10s))
        << "nothing logged for the download";
    const Answer after = get("/after");
    EXPECT_EQ(after.status, 200) << after.head;
  }

  CurlResult curl(std::vector<std::string> args) {
    CurlResult r;
    const std::string headers = dir + "/curl-headers", body = dir + "/curl-body";
    std::vector<std::string> argv{CURL_PROGRAM, "-sS", "--noproxy", "*", "-D", headers, "-o", body, "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto finished = test_support::Run(argv, {});
    r.exitCode = finished.exitCode;
    r.status = std::atoi(finished.out.c_str());
    r.err = finished.err;
    r.headers = test_support::ReadFile(headers);
    r.body = test_support::ReadFile(body);
    std::filesystem::remove(headers);
    std::filesystem::remove(body);
    return r;
  }

  e2e::CrowdResult runCrowd(int clients, int requestsPerClient, std::string target,
                            std::function<bool(const e2e::Answered&)> afterEach = {}) {
    e2e::CrowdOptions options;
    options.clients = clients;
    options.requestsPerClient = requestsPerClient;
    options.target = std::move(target);
    options.afterEach = std::move(afterEach);
    return e2e::RunCrowd(port, options);
  }

  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port) + target; }

  e2e::ProcessResources measure() const { return e2e::MeasureProcess(proxy->pid(), registryPort(), logDir + "/"); }
  std::uint16_t registryPort() const {
    return static_cast<std::uint16_t>(std::stoi(registry.BaseUrl().substr(registry.BaseUrl().rfind(':') + 1)));
  }

  // Descriptors and threads come back to `baseline` once the clients are
  // gone, apart from idle registry connections within the idle limit and
  // the log files that the first error line opens; memory within a margin
  // for what the allocator keeps. Gives what it measured.
  e2e::ProcessResources expectBackToBaseline(const e2e::ProcessResources& baseline, const std::string& after) {
    e2e::ProcessResources now;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
      std::this_thread::sleep_for(50ms);
      now = measure();
    } while ((now.OtherDescriptors() > baseline.OtherDescriptors() || now.connectionsToPort > kIdleLimit ||
              now.threads != baseline.threads || (!kSanitized && now.rssKiB > baseline.rssKiB + kRssMarginKiB)) &&
             std::chrono::steady_clock::now() < deadline);
    std::cout << "slp after start-up and a first request: " << baseline.Describe() << "\n"
              << "slp after " << after << ": " << now.Describe() << "\n";
    RecordProperty("baseline", baseline.Describe());
    RecordProperty("after", now.Describe());
    EXPECT_LE(now.OtherDescriptors(), baseline.OtherDescriptors())
        << "descriptors other than registry connections and log files; before:\n"
        << baseline.listing << "after:\n"
        << now.listing;
    EXPECT_LE(now.connectionsToPort, kIdleLimit);
    EXPECT_LE(now.filesUnderDirectory, 4) << "one log file per severity";
    EXPECT_EQ(now.threads, baseline.threads);
    // The sanitizers keep freed memory on purpose.
    if (!kSanitized) {
      EXPECT_LE(now.rssKiB, baseline.rssKiB + kRssMarginKiB);
    }
    return now;
  }

  static constexpr long kRssMarginKiB = 16 * 1024;

  std::string dir;
  std::string keyPem;
  std::string keyFile;
  std::string stderrPath;
  std::string logDir;
  int started = 0;
  // Added to slp's environment; TMPDIR is set at each start.
  std::map<std::string, std::string> proxyEnvironment;
  FakeRegistry registry{test_support::TestRsaKey(), "key-1"};
  std::optional<test_support::ChildProcess> proxy;
  int port = 0;
};

TEST_F(FaultTest, BrokenRegistryBodiesEndVisiblyShortAndSlpServesOn) {
  struct Case {
    const char* name;
    Reply::Framing framing;
    bool reset;  // otherwise the head alone, then the connection closes
  } cases[] = {
      {"reset mid-body, declared length", Reply::Framing::Length, true},
      {"reset mid-body, chunked", Reply::Framing::Chunked, true},
      {"head only, declared length", Reply::Framing::Length, false},
      {"head only, chunked", Reply::Framing::Chunked, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry.SetOnAuthorized([c](const ReceivedRequest& r) {
      Reply reply;
      if (r.target != "/broken") {
        reply.body = "ok";
        return reply;
      }
      reply.body = PatternBytes(0, 256 * kKiB);
      reply.framing = c.framing;
      reply.resetMidBody = c.reset;
      reply.closeAfterHead = !c.reset;
      return reply;
    });
    {
      RawClient client(port);
      client.Send("GET /broken HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: identity\r\n\r\n");
      const std::string head = client.ReadHead();
      const std::string body = client.ReadToEof();
      EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
      EXPECT_TRUE(endsVisiblyShort(head, body)) << head << body.size() << " body bytes, ending "
                                                << body.substr(body.size() - std::min<std::size_t>(body.size(), 40));
    }
    // A tool notices.
    const CurlResult viaCurl = curl({url("/broken")});
    EXPECT_NE(viaCurl.exitCode, 0) << viaCurl.Describe();

    const Answer after = get("/after");
    EXPECT_EQ(after.status, 200) << after.head;
    EXPECT_EQ(after.body, "ok");
  }
  EXPECT_TRUE(waitForStderr([](const std::string& err) { return countOf(err, kCopyFailedLine) >= 8; }, 10s))
      << stderrText();
}

// A body that the registry breaks off reaches the tool as exactly the bytes
// the registry sent: a tool that resumes from what it holds must not store
// anything slp made up.
TEST_F(FaultTest, CutRegistryBodyCarriesOnlyTheRegistrysBytes) {
  constexpr std::size_t kSize = 200000;
  // Shared with the registry's handlers, which may outlive the test's body.
  const auto kept = std::make_shared<const std::string>(PatternBytes(0, kSize));
  const std::string& blob = *kept;
  struct Case {
    const char* name;
    Reply::Framing framing;
    std::size_t cut;
  } cases[] = {
      {"declared length, at the first byte", Reply::Framing::Length, 0},
      {"declared length, in the middle", Reply::Framing::Length, kSize / 4},
      {"declared length, one byte before the end", Reply::Framing::Length, kSize - 1},
      {"chunked, at the first byte", Reply::Framing::Chunked, 0},
      {"chunked, in the middle", Reply::Framing::Chunked, kSize / 4},
      {"chunked, one byte before the end", Reply::Framing::Chunked, kSize - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry.SetOnAuthorized([kept, c](const ReceivedRequest&) {
      Reply reply;
      reply.body = *kept;
      reply.framing = c.framing;
      reply.cutAfter = c.cut;
      return reply;
    });
    RawClient client(port);
    client.Send("GET /cut HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: identity\r\n\r\n");
    const std::string head = client.ReadHead();
    const std::string raw = client.ReadToEof();  // ends only when slp closes
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_TRUE(endsVisiblyShort(head, raw)) << head;
    const std::string body = parse(head + raw).body;
    EXPECT_EQ(body.size(), c.cut);
    EXPECT_TRUE(body == blob.substr(0, c.cut)) << "bytes the registry never sent";
  }

  // curl resumes such a download with a range and ends with the registry's
  // bytes, whichever framing was cut.
  for (const Reply::Framing framing : {Reply::Framing::Length, Reply::Framing::Chunked}) {
    registry.SetOnAuthorized([kept, framing](const ReceivedRequest& r) {
      Reply reply;
      const std::string range = r.Field("Range");
      if (range.rfind("bytes=", 0) == 0 && range.back() == '-') {
        const std::size_t from = std::stoul(range.substr(6));
        reply.status = 206;
        reply.fields = {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(kSize - 1) + "/" +
                                              std::to_string(kSize)}};
        reply.body = kept->substr(from);
        return reply;
      }
      reply.body = *kept;
      reply.framing = framing;
      reply.cutAfter = 50000;
      return reply;
    });
    const std::string file = dir + "/resumed";
    std::filesystem::remove(file);
    const std::vector<std::string> fetch{CURL_PROGRAM, "-sS", "--noproxy", "*", "-o", file, url("/blob")};
    const auto first = test_support::Run(fetch, {});
    EXPECT_EQ(first.exitCode, 18) << first.err;
    std::vector<std::string> resume = fetch;
    resume.insert(resume.begin() + 1, {"-C", "-"});
    const auto second = test_support::Run(resume, {});
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_TRUE(test_support::ReadFile(file) == blob) << "the resumed file differs from the registry's";
  }
}

// A burst of requests within the idle limit leaves its connections pooled,
// and a second burst no larger reuses them all: no redial, no handshake.
// Above the limit, a burst redials just its excess over it.
TEST_F(FaultTest, ABurstWithinTheIdleLimitReusesTheConnectionsOfTheOneBefore) {
  registry.SetOnAuthorized([](const ReceivedRequest&) {
    Reply reply;
    reply.body = "ok";
    reply.delay = 200ms;  // so that the burst's requests are all under way at once
    return reply;
  });
  struct Case {
    int burst;
    int mostOpenedBySecond;
  } cases[] = {{kIdleLimit - 10, 0}, {kIdleLimit + 14, 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.burst);
    const auto first = runCrowd(c.burst, 1, "/first");
    ASSERT_EQ(first.Count(200), c.burst) << first.Describe();
    // A tool has its answer a moment before slp has put the connection
    // back; a burst comes later than that.
    std::this_thread::sleep_for(300ms);
    const int before = registry.server().Accepted();
    const auto second = runCrowd(c.burst, 1, "/second");
    ASSERT_EQ(second.Count(200), c.burst) << second.Describe();
    EXPECT_LE(registry.server().Accepted() - before, c.mostOpenedBySecond);
  }
}

TEST_F(FaultTest, RegistryRestartedOnTheSamePort) {
  // Several connections in slp's pool, all of which die with the registry.
  auto fillPool = [&] {
    const auto crowd = runCrowd(4, 2, "/fill");
    EXPECT_EQ(crowd.Count(200), 8) << crowd.Describe();
  };
  fillPool();
  registry.Stop();
  const Answer down = get("/while-down");
  EXPECT_EQ(down.status, 502) << down.head;
  EXPECT_EQ(down.body, kSendFailed);
  registry.Start();
  const Answer up = get("/after-restart");
  EXPECT_EQ(up.status, 200) << up.head << up.body;

  // No request while it is down: the first ones after the restart find only
  // dead connections in the pool.
  fillPool();
  registry.Stop();
  registry.Start();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const Answer again = get("/after-quiet-restart");
    EXPECT_EQ(again.status, 200) << again.head << again.body;
  }
}

TEST_F(FaultTest, PooledConnectionClosedJustAsItIsReused) {
  registry.SetOnAuthorized([](const ReceivedRequest& r) {
    Reply reply;
    reply.body = r.method == "GET" ? "ok" : std::to_string(r.bodySize) + " " + std::to_string(r.bodyCrc);
    return reply;
  });
  ASSERT_EQ(get("/warm").status, 200);
  // From now on the registry closes every connection when the head of its
  // second request arrives: each request below first meets a pooled
  // connection that is going away.
  registry.server().SetRequestsPerConnection(1);
  struct Case {
    const char* method;
    std::size_t size;
    std::vector<int> acceptable;
  } cases[] = {
      {"GET", 0, {200}},
      {"PUT", 64 * kKiB, {200}},
      {"PUT", 1 * kMiB, {200}},
      // Not idempotent: sending it again is not slp's call.
      {"POST", 64 * kKiB, {200, 502}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " of " + std::to_string(c.size) + " bytes");
    // Leaves one used connection in the pool (itself retried, being a GET).
    const Answer primed = get("/prime");
    EXPECT_EQ(primed.status, 200) << primed.head;
    const std::string payload = PatternBytes(0, c.size);
    std::string request = std::string(c.method) + " /reused HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (c.size > 0) request += "Content-Length: " + std::to_string(c.size) + "\r\n";
    const auto startedAt = std::chrono::steady_clock::now();
    const Answer answer = exchange(request + "\r\n" + payload);
    const auto took = std::chrono::steady_clock::now() - startedAt;
    EXPECT_THAT(answer.status, ::testing::AnyOfArray(c.acceptable)) << answer.head << answer.body.substr(0, 200);
    EXPECT_LT(took, 20s);
    if (answer.status == 200 && c.size > 0) {
      EXPECT_EQ(answer.body, std::to_string(c.size) + " " + std::to_string(Crc32(payload)));
    }
    if (answer.status == 502) {
      EXPECT_EQ(answer.body, kSendFailed);
    }
  }
}

TEST_F(FaultTest, TokenRefusedBeforeTheBodyIsRead) {
  registry.refuseBeforeBody = true;
  registry.SetOnAuthorized([](const ReceivedRequest& r) {
    Reply reply;
    reply.status = r.method == "PUT" ? 201 : 200;
    reply.body = r.method == "PUT" ? std::to_string(r.bodySize) + " " + std::to_string(r.bodyCrc) : "ok";
    return reply;
  });
  struct Upload {
    std::size_t size;
    std::string file;
    std::uint32_t crc;
  };
  std::vector<Upload> uploads;
  for (const std::size_t size : {64 * kKiB, 1 * kMiB, 4 * kMiB}) {
    const std::string payload = PatternBytes(0, size);
    const std::string file = dir + "/payload-" + std::to_string(size);
    std::ofstream(file, std::ios::binary) << payload;
    uploads.push_back({size, file, Crc32(payload)});
  }
  int caseNumber = 0;
  for (const Reply::Unread unread : {Reply::Unread::Close, Reply::Unread::Discard}) {
    registry.unreadBody = unread;
    for (const Upload& upload : uploads) {
      for (const bool expect : {true, false}) {
        const std::string target = "/upload/" + std::to_string(++caseNumber);
        SCOPED_TRACE(std::to_string(upload.size) + " bytes, " + (expect ? "with" : "without") +
                     " Expect: 100-continue, the registry " +
                     (unread == Reply::Unread::Close ? "closing" : "reading on") + " after its 401 (" + target + ")");
        const Answer primed = get("/prime");  // slp holds a token...
        ASSERT_EQ(primed.status, 200) << primed.head;
        registry.RevokeAll();  // ...that the registry no longer accepts
        auto put = [&] {
          return curl({"-T", upload.file, "-H", expect ? "Expect: 100-continue" : "Expect:", url(target)});
        };
        auto expectStored = [&](const CurlResult& r) {
          EXPECT_EQ(r.status, 201) << r.Describe();
          EXPECT_EQ(r.body, std::to_string(upload.size) + " " + std::to_string(upload.crc));
          std::optional<ReceivedRequest> stored;
          for (const auto& received : registry.server().Received()) {
            if (received.target == target && !received.answeredBeforeBody) stored = received;
          }
          ASSERT_TRUE(stored.has_value()) << "the registry never read a body for " << target;
          EXPECT_EQ(stored->bodySize, upload.size);
          EXPECT_EQ(stored->bodyCrc, upload.crc);
        };
        const CurlResult first = put();
        // With the expectation nothing of the body has gone before the 401;
        // without it, slp stops sending when the refusal comes and can send
        // again only what it kept (up to 1 MiB): a larger body goes again
        // when the refusal came before slp had read more than that.
        if (expect || upload.size <= 1 * kMiB || first.status == 201) {
          expectStored(first);
          continue;
        }
        // Too large to keep: the tool gets the registry's own refusal and
        // tries again itself, with the token slp has fetched meanwhile.
        EXPECT_EQ(first.status, 401) << first.Describe();
        EXPECT_NE(lower(first.headers).find("www-authenticate: bearer realm=\"fake-registry\""), std::string::npos)
            << first.Describe();
        EXPECT_EQ(first.body, "token refused");
        expectStored(put());
      }
    }
  }
}

TEST_F(FaultTest, TokensRevokedUnderConcurrentRequests) {
  ASSERT_EQ(get("/warm").status, 200);
  constexpr int kClients = 100;
  constexpr int kRevocations = 5;
  const int exchangesBefore = registry.Exchanges();
  // A request has two attempts: a revocation may not hit one that is on its
  // second after the one before. So each revocation waits until slp holds a
  // new token and every client has had an answer to a request sent after
  // that; the clients stop one round after the last revocation.
  int revoked = 0;
  int exchangesAtRevocation = 0;
  std::optional<std::chrono::steady_clock::time_point> refreshedAt;
  std::vector<bool> caughtUp(kClients, false);
  int behind = kClients;
  auto revokeWhenSettled = [&](const e2e::Answered& a) {
    if (!refreshedAt) {
      if (registry.Exchanges() > exchangesAtRevocation) refreshedAt = std::chrono::steady_clock::now();
      return true;
    }
    if (a.sentAt > *refreshedAt && !caughtUp[a.client]) {
      caughtUp[a.client] = true;
      --behind;
    }
    if (behind > 0) return true;
    if (revoked == kRevocations) return false;
    exchangesAtRevocation = registry.Exchanges();
    registry.RevokeAll();
    ++revoked;
    refreshedAt.reset();
    caughtUp.assign(kClients, false);
    behind = kClients;
    return true;
  };
  exchangesAtRevocation = registry.Exchanges() - 1;  // the first revocation comes at once
  const auto crowd = runCrowd(kClients, 1000, "/busy", revokeWhenSettled);
  const int exchanges = registry.Exchanges() - exchangesBefore;
  int answered = 0;
  for (const auto& [status, count] : crowd.statuses) answered += count;
  std::cout << answered << " requests from " << kClients << " clients, " << revoked << " revocations: "
            << crowd.Describe() << "; " << exchanges << " token exchanges\n";
  EXPECT_EQ(revoked, kRevocations);
  EXPECT_EQ(crowd.Count(200), answered) << crowd.Describe();
  EXPECT_TRUE(crowd.errors.empty()) << crowd.Describe();
  // Requests refused together share one new token.
  EXPECT_LE(exchanges, 2 * kRevocations + 2);
}

TEST_F(FaultTest, ToolsVanishingMidTransfer) {
  registry.SetOnAuthorized([](const ReceivedRequest& r) {
    Reply reply;
    if (r.target == "/download") {
      reply.generatedBytes = 64 * kMiB;
    } else {
      reply.body = "ok";
    }
    return reply;
  });
  ASSERT_EQ(get("/warm").status, 200);
  const e2e::ProcessResources baseline = measure();
  auto failureLines = [](const std::string& err) {
    return countOf(err, kProxyFailedLine) + countOf(err, kCopyFailedLine);
  };
  constexpr int kRounds = 5;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    const std::size_t logged = failureLines(stderrText());
    {
      RawClient upload(port);
      upload.Send("PUT /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(16 * kMiB) +
                  "\r\n\r\n");
      upload.Send(PatternBytes(0, 4 * kMiB));
    }
    EXPECT_TRUE(waitForStderr([&](const std::string& err) { return failureLines(err) > logged; }, 10s))
        << "nothing logged for the upload";
    abandonDownload("/download");
  }
  expectBackToBaseline(baseline, std::to_string(kRounds) + " uploads and downloads abandoned half way");
}

TEST_F(FaultTest, ToolsVanishingMidDownloadOfDeclaredLength) {
  const std::string payload = PatternBytes(0, 64 * kMiB);
  registry.SetOnAuthorized([&payload](const ReceivedRequest& r) {
    Reply reply;
    reply.body = r.target == "/download" ? payload : "ok";
    return reply;
  });
  ASSERT_EQ(get("/warm").status, 200);
  const e2e::ProcessResources baseline = measure();
  constexpr int kRounds = 3;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    abandonDownload("/download");
  }
  // The pipe of each spliced body is closed with it.
  expectBackToBaseline(baseline, std::to_string(kRounds) + " downloads of declared length abandoned half way");
}

TEST_F(FaultTest, ThousandsOfConcurrentConnections) {
  const int connections = kSanitized ? 500 : 2000;
  // This process holds each client socket and the registry's end of each
  // registry connection; slp, which inherited the limit, as many.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t needed = 2 * static_cast<rlim_t>(connections) + 256;
  if (limit.rlim_cur < needed) {
    GTEST_SKIP() << connections << " connections need " << needed << " descriptors; the limit is "
                 << limit.rlim_cur << " (hard " << limit.rlim_max << ")";
  }
  // What malloc keeps after a crowd grows with its arenas, one per I/O
  // thread: by default half the cores, so 7 on a 15-core host, which left
  // the margin for what it keeps to chance. A thread count of the run's
  // own (the sanitizer runs set one) or 2 makes the check the same on any
  // host.
  if (std::getenv("SLP_IO_THREADS") == nullptr) {
    stopProxy();
    proxyEnvironment["SLP_IO_THREADS"] = "2";
    ASSERT_NO_FATAL_FAILURE(startProxy());
  }
  ASSERT_EQ(get("/warm").status, 200);
  const e2e::ProcessResources baseline = measure();
  const auto crowd = runCrowd(connections, 1, "/crowd");
  EXPECT_EQ(crowd.Count(200), connections) << crowd.Describe();
  const auto after = expectBackToBaseline(baseline, std::to_string(connections) + " concurrent connections");
  EXPECT_EQ(get("/after").status, 200);

  // What the first crowd left is reused, not added to, by a second (the
  // allocator's own figure varies by a few MiB from run to run).
  const auto again = runCrowd(connections, 1, "/crowd");
  EXPECT_EQ(again.Count(200), connections) << again.Describe();
  const auto afterAgain = expectBackToBaseline(baseline, "a second crowd as large");
  if (!kSanitized) {
    EXPECT_LE(afterAgain.rssKiB, after.rssKiB + 4 * 1024);
  }
}

}  // namespace
