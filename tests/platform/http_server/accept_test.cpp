// The accept loop outlives running out of file descriptors. Runs in a
// child process of its own (a death test): it lowers the descriptor limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_server/server.hpp"
#include "raw_client.hpp"
#include "sanitized.hpp"

namespace platform::http_server {
namespace {

namespace asio = boost::asio;

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Standard error passed through a pipe: what goes by is kept for the test
// and also reaches the real standard error (where the parent reads it).
class stderrTee {
 public:
  stderrTee() : real_(::dup(STDERR_FILENO)) {
    int ends[2];
    if (::pipe(ends) != 0) std::_Exit(3);
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
    reader_ = std::thread([this, in = ends[0]] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;) {
        if (::write(real_, buffer, static_cast<std::size_t>(n)) < 0) break;
        std::lock_guard lock(mu_);
        seen_.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(in);
    });
  }
  bool Saw(std::string_view text) {
    std::lock_guard lock(mu_);
    return seen_.find(text) != std::string::npos;
  }
  // Puts the real standard error back.
  void Stop() {
    ::dup2(real_, STDERR_FILENO);
    reader_.join();
  }

 private:
  int real_;
  std::thread reader_;
  std::mutex mu_;
  std::string seen_;
};

// Exits 0 when the server answered again after failed accepts.
void runOutOfDescriptors() {
  auto listening = Server::Listen("127.0.0.1", 0);
  if (!listening) std::_Exit(2);
  auto& server = *listening;
  server->Serve([](ResponseWriter& w, ServerRequest&) -> asio::awaitable<void> {
    auto written = co_await w.Write(asio::buffer(std::string_view("alive")));
    (void)written;
  });
  const int port = server->Port();
  stderrTee tee;

  // Room for a few connections only; one descriptor kept back to open the
  // connection that the server cannot accept.
  const int lowestFree = ::dup(0);
  ::close(lowestFree);
  rlimit original{};
  ::getrlimit(RLIMIT_NOFILE, &original);
  rlimit limit = original;
  limit.rlim_cur = static_cast<rlim_t>(lowestFree + 12);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  const int spare = ::dup(0);
  std::vector<int> clients;
  for (int fd; (fd = connectTo(port)) >= 0;) clients.push_back(fd);
  ::close(spare);
  if (const int last = connectTo(port); last >= 0) clients.push_back(last);

  bool failed = false;
  for (int i = 0; i < 3000 && !failed; ++i) {
    failed = tee.Saw("http: Accept error");
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Descriptors to spare again: the server takes up the waiting
  // connections and new ones.
  for (int fd : clients) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &original);

  bool answered = false;
  {
    test_support::RawClient client(port);
    client.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    answered = client.ReadToEof().ends_with("\r\n\r\nalive");
  }
  tee.Stop();
  std::_Exit(failed && answered ? 0 : 1);
}

using test_support::kSanitized;

TEST(HttpServerAcceptDeathTest, KeepsServingAfterRunningOutOfDescriptors) {
  // The sanitizers' own checks open descriptors (UBSan probes memory
  // through a pipe) and fail when there are none.
  if (kSanitized) GTEST_SKIP() << "needs descriptors the sanitizers take";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runOutOfDescriptors(), ::testing::ExitedWithCode(0),
              "(^|\n)[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} http: Accept error: "
              "accept tcp 127\\.0\\.0\\.1:[0-9]+: too many open files; retrying in 5ms\n");
}

}  // namespace
}  // namespace platform::http_server
