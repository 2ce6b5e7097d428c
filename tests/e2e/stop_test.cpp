// Stopping the real slp: SIGTERM and SIGINT let the transfers under way end
// whole within a limit, refuse new connections at once, and tell a service
// manager when slp is ready and when it stops.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "fake_registry.hpp"
#include "raw_client.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::FakeRegistry;
using test_support::PatternBytes;
using test_support::RawClient;
using test_support::ReceivedRequest;
using test_support::Reply;

constexpr std::size_t kMiB = 1 << 20;
// 32 MiB is 33,554,432 bytes. The first test moves only 1 MiB each way before it signals slp, so
// 31 MiB are left for the time in which slp is stopping.
constexpr std::size_t kTransfer = 32 * kMiB;

// A datagram socket that plays the service manager's NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    // Datagrams keep message boundaries, so one recv gives one whole notification. SOCK_CLOEXEC
    // keeps this descriptor out of the slp process that the test starts.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit sun_path with its terminator. The zeroed address supplies that terminator,
    // as at most one byte less than the array is copied.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }

  // The next datagram, or nothing within `limit`.
  std::optional<std::string> Receive(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    // The poll bounds the wait, since recv on this blocking socket would wait without end when slp
    // sends nothing.
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

class StopTest : public ::testing::Test {
 protected:
  // Returns once slp has logged its port, so a test can connect right after it. An empty
  // drainLimit leaves SLP_DRAIN_TIMEOUT unset and slp falls back to its own default. Registry
  // handlers are set before this call.
  void start(const std::string& drainLimit) {
    std::map<std::string, std::string> env{{"TMPDIR", tmp.path()},
                                           {"NOTIFY_SOCKET", notify.path()}};
    if (!drainLimit.empty()) env["SLP_DRAIN_TIMEOUT"] = drainLimit;
    proxy.emplace(
        std::vector<std::string>{SLP_BINARY, "-registry-addr", registry.BaseUrl(), "-api-key-id",
                                 "key-1", "-api-key-string", registry.KeyString()},
        env);
    std::smatch m;
    // The line feed is part of the pattern because stderr may arrive in pieces: without it,
    // "Listening on port 80" could match while the rest of 8080 is still to come.
    const std::regex started("Listening on port (\\d+)\n");
    ASSERT_TRUE(proxy->WaitForStderr(
        [&](const std::string& err) { return std::regex_search(err, m, started); }, 20s));
    port = std::stoi(m[1].str());
  }

  bool stderrShows(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return proxy->WaitForStderr(
        [&](const std::string& err) { return err.find(text) != std::string::npos; }, limit);
  }

  // Whether a connection to slp's port is refused.
  bool refused() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool failed =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
    ::close(fd);
    return failed;
  }

  // The order of these members matters. The notify path is built from tmp, so tmp comes first, and
  // proxy comes after the socket and the registry so that it is destroyed before the things it
  // talks to.
  test_support::TempDir tmp;
  NotifySocket notify{tmp.path() + "/notify"};
  // The upload handler hashes the body as the registry stored it, so the stored limit has to cover
  // a whole kTransfer.
  FakeRegistry registry{test_support::TestRsaKey(), "key-1", [] {
                          test_support::ServerOptions options;
                          options.storedBodyLimit = kTransfer;
                          return options;
                        }()};
  std::optional<test_support::ChildProcess> proxy;
  int port = 0;
};

TEST_F(StopTest, TransfersUnderWayEndWholeAndNewConnectionsAreRefused) {
  // The upload is answered with the hash of what the registry received, which lets the client
  // check all 32 MiB from a short reply. Other targets, such as /idle, get the default reply.
  registry.SetOnAuthorized([](const ReceivedRequest& r) {
    Reply reply;
    if (r.method == "PUT") {
      reply.status = 201;
      reply.body = test_support::Sha256Hex(r.body);
    } else if (r.target == "/download") {
      reply.body = PatternBytes(0, kTransfer);
    }
    return reply;
  });
  // No limit is given here, so the "at most 30s" expected below is slp's default.
  start("");
  EXPECT_EQ(notify.Receive(5s).value_or("nothing"),
            "READY=1\nSTATUS=Listening on port " + std::to_string(port));

  const std::string payload = PatternBytes(7, kTransfer);
  // Three connections in three states when the signal comes: a download partly read, an upload
  // partly sent, and one whose answer is complete. Only the first two count as requests in flight.
  RawClient download(port), upload(port), idle(port);
  idle.Send("GET /idle HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(idle.ReadResponse().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  download.Send("GET /download HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: identity\r\n\r\n");
  const std::string downloadHead = download.ReadHead();
  std::string downloaded = download.Read(kMiB);
  // Once the registry has let the body come, the request is under way.
  upload.Send(
      "PUT /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " +
      std::to_string(kTransfer) + "\r\n\r\n");
  EXPECT_EQ(upload.ReadHead(), "HTTP/1.1 100 Continue\r\n\r\n");
  // With 31 MiB of the announced length still unsent, the upload cannot finish before the signal,
  // which keeps the count of 2 below stable.
  upload.Send(std::string_view(payload).substr(0, kMiB));

  proxy->Signal(SIGTERM);
  ASSERT_TRUE(stderrShows(
      "] Stopping: 2 requests in flight; new connections are refused; waiting at most 30s\n"))
      << "the idle connection is not a request under way";
  EXPECT_EQ(notify.Receive(5s).value_or("nothing"), "STOPPING=1");
  // Checked only after the log line and STOPPING=1 were seen; straight after the signal, slp might
  // still be accepting.
  EXPECT_TRUE(refused());
  EXPECT_TRUE(idle.AtEof()) << "an idle connection is closed at once";

  // These bytes leave the client after the stop began, so they arrive only if slp goes on reading
  // from connections it already had.
  upload.Send(std::string_view(payload).substr(kMiB));
  const std::string uploaded = upload.ReadResponse();
  EXPECT_EQ(uploaded.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << uploaded.substr(0, 200);
  // The upload's head is written during the stop, so it can announce the close. The download's
  // head went out before the signal, so it is not checked for this.
  EXPECT_NE(uploaded.find("\r\nConnection: close\r\n"), std::string::npos)
      << uploaded.substr(0, 300);
  EXPECT_TRUE(uploaded.ends_with(test_support::Sha256Hex(payload))) << uploaded.substr(0, 300);
  EXPECT_TRUE(upload.AtEof());

  // Reading to the end also needs slp to close the connection after the body. An exact size then
  // shows that nothing was lost and nothing followed.
  downloaded += download.ReadToEof();
  EXPECT_NE(downloadHead.find("Content-Length: " + std::to_string(kTransfer) + "\r\n"),
            std::string::npos)
      << downloadHead;
  EXPECT_EQ(downloaded.size(), kTransfer);
  // Comparing hashes inside EXPECT_TRUE keeps 32 MiB of bytes out of a failure message.
  EXPECT_TRUE(test_support::Sha256Hex(downloaded) ==
              test_support::Sha256Hex(PatternBytes(0, kTransfer)));

  EXPECT_TRUE(stderrShows(": every request finished\n"));
  const auto finished = proxy->Wait();
  EXPECT_EQ(finished.exitCode, 0) << "signal " << finished.signal;
}

TEST_F(StopTest, AnIdleProxyStopsAtOnce) {
  // 30 s of drain allowed; an idle proxy, a kept-alive connection
  // included, takes nothing of it.
  start("30s");
  RawClient idle(port);
  idle.Send("GET /idle HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(idle.ReadResponse().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // SIGINT here and SIGTERM in the other tests must lead to the same orderly stop.
  proxy->Signal(SIGINT);
  // The answer may have gone out before its connection turned idle, so
  // the count is not checked here.
  EXPECT_TRUE(stderrShows("] Stopping: "));
  // Five seconds is well under the 30 s allowed, so a proxy that waited out its limit would fail
  // here.
  EXPECT_TRUE(stderrShows(": every request finished\n", 5s));
  EXPECT_EQ(proxy->Wait().exitCode, 0);
}

TEST_F(StopTest, TheLimitOrASecondSignalCutsAStuckTransfer) {
  registry.SetOnAuthorized([](const ReceivedRequest&) {
    Reply reply;
    reply.body = PatternBytes(0, kMiB);
    // The registry stops part way through the body, so this transfer cannot end by itself and only
    // the limit or a second signal can end the wait.
    reply.stallMidBody = true;
    return reply;
  });
  // The limits keep the two causes apart. 1 s passes well inside the 10 s that stderrShows waits,
  // while 60 s does not, so in the second case only the signal can produce the expected line.
  struct Case {
    const char* name;
    std::string limit;
    bool secondSignal;
    std::string ending;
  } cases[] = {
      {"the limit", "1s", false, ": the drain limit passed with 1 connections open\n"},
      {"a second signal", "60s", true, ": a second signal came with 1 connections open\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.limit);
    RawClient stuck(port);
    stuck.Send("GET /stuck HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: identity\r\n\r\n");
    // Once the head has arrived the request is surely under way, so the stop must count exactly 1.
    const std::string head = stuck.ReadHead();
    EXPECT_NE(head.find("Content-Length: " + std::to_string(kMiB) + "\r\n"), std::string::npos)
        << head;
    proxy->Signal(SIGTERM);
    ASSERT_TRUE(stderrShows("] Stopping: 1 requests in flight;"));
    // Sent only after the first signal shows in the log: two pending SIGTERMs merge into one, and
    // slp would then never see a second.
    if (c.secondSignal) proxy->Signal(SIGTERM);
    EXPECT_TRUE(stderrShows(c.ending));
    const auto finished = proxy->Wait();
    // A cut stop ends the process by SIGTERM itself, which a parent can tell from the exit code 0
    // of a stop that let every request finish.
    EXPECT_EQ(finished.signal, SIGTERM);
    // The head promised 1 MiB, so a shorter body followed by the close tells the client that the
    // transfer is incomplete.
    EXPECT_LT(stuck.ReadToEof().size(), kMiB) << "the cut transfer must not look whole";
    EXPECT_NE(test_support::ReadFile(tmp.path() + "/slp.INFO").find(c.ending), std::string::npos)
        << "the log files are written out on this way out too";
    proxy.reset();
  }
}

TEST_F(StopTest, AFailedStartIsNeverReportedReady) {
  // The registry's address stays usable as text after the stop, but nobody answers there, so slp
  // must give up with exit code 1.
  registry.Stop();
  const auto finished =
      test_support::Run({SLP_BINARY, "-registry-addr", registry.BaseUrl(), "-api-key-id", "key-1",
                         "-api-key-string", registry.KeyString()},
                        {{"TMPDIR", tmp.path()}, {"NOTIFY_SOCKET", notify.path()}});
  EXPECT_EQ(finished.exitCode, 1);
  // slp has already exited, so a datagram it had sent would be waiting in the socket; the short
  // limit is enough.
  EXPECT_EQ(notify.Receive(500ms), std::nullopt);

  const auto badLimit =
      test_support::Run({SLP_BINARY}, {{"TMPDIR", tmp.path()}, {"SLP_DRAIN_TIMEOUT", "soon"}});
  EXPECT_EQ(badLimit.exitCode, 1);
  // The failed start above also gives exit code 1, so the message has to name the variable and the
  // rejected value.
  EXPECT_NE(badLimit.err.find("invalid SLP_DRAIN_TIMEOUT \"soon\""), std::string::npos)
      << badLimit.err;
}

}  // namespace
