// Requests per second of platform::http::Client::Get over loopback against a
// minimal Beast server that answers every request with a canned 200, so that
// the figures are dominated by the client: one reused connection, and eight
// coroutines sharing the transport's pool.
//
// Each benchmark iteration runs a batch of requests inside coroutines on the
// shared runtime; the benchmark thread only waits for the batch, so the
// hand-off between threads is paid once per batch, not once per request.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/http/body_reader.hpp"
#include "platform/http/client.hpp"
#include "platform/http/transport.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = platform::http;
using tcp = asio::ip::tcp;
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// The size of the registry's status answer.
constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nok";

// Keep-alive HTTP/1.1 on 127.0.0.1, one thread of its own.
class CannedServer {
 public:
  CannedServer() : acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(context_, accept(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~CannedServer() {
    context_.stop();
    thread_.join();
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/registry/status";
  }
  int Accepted() const { return accepted_; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kToken);
      if (ec) co_return;
      ++accepted_;
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(context_, serve(std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      beast::http::request<beast::http::empty_body> request;
      auto [ec, n] = co_await beast::http::async_read(socket, buffer, request, kToken);
      if (ec) co_return;
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kAnswer), kToken);
      if (wec || !request.keep_alive()) co_return;
    }
  }

  asio::io_context context_{1};
  tcp::acceptor acceptor_;
  std::atomic<int> accepted_ = 0;
  std::thread thread_;
};

// One request: the answer read to its end and closed, so that the
// connection goes back to the pool. Gives an error text, empty on success.
asio::awaitable<std::string> getOnce(http::Client& client, const std::string& url) {
  auto response = co_await client.Get(url);
  if (!response) co_return response.Err().Text();
  auto body = co_await http::ReadAll(*response->body);
  response->body->Close();
  if (!body) co_return body.Err().Text();
  if (response->statusCode != 200 || *body != "ok") co_return "unexpected answer " + response->status;
  co_return std::string();
}

asio::awaitable<std::string> getMany(http::Client& client, const std::string& url, int count) {
  for (int i = 0; i < count; ++i) {
    std::string failure = co_await getOnce(client, url);
    if (!failure.empty()) co_return failure;
  }
  co_return std::string();
}

constexpr int kBatch = 200;

std::shared_ptr<http::Client> newClient(std::int64_t idlePerHost) {
  http::TransportOptions options;
  options.maxIdleConnsPerHost = idlePerHost;
  return std::make_shared<http::Client>(std::make_shared<http::Transport>(std::move(options)),
                                        http::ClientOptions{});
}

void BM_GetOneConnection(benchmark::State& state) {
  CannedServer server;
  auto client = newClient(0);
  const std::string url = server.Url();
  for (auto _ : state) {
    const std::string failure = platform::runtime::RunSync(getMany(*client, url, kBatch));
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["connections"] = server.Accepted();
}

void BM_GetConcurrent(benchmark::State& state) {
  const int coroutines = static_cast<int>(state.range(0));
  CannedServer server;
  // Room in the pool for every coroutine's connection, so that none is
  // closed and dialled again between requests.
  auto client = newClient(coroutines);
  const std::string url = server.Url();
  // Owned by the completion handlers too: the last one may still be inside
  // set_value when the waiting thread wakes.
  struct Batch {
    std::atomic<int> left;
    std::mutex mutex;
    std::string failure;
    std::promise<std::string> done;
  };
  for (auto _ : state) {
    auto batch = std::make_shared<Batch>();
    batch->left = coroutines;
    auto finished = batch->done.get_future();
    for (int c = 0; c < coroutines; ++c) {
      asio::co_spawn(platform::runtime::IoContext(), getMany(*client, url, kBatch),
                     [batch](std::exception_ptr error, std::string result) {
                       {
                         std::lock_guard lock(batch->mutex);
                         if (error && batch->failure.empty()) batch->failure = "exception";
                         if (batch->failure.empty()) batch->failure = std::move(result);
                       }
                       if (--batch->left == 0) batch->done.set_value(batch->failure);
                     });
    }
    const std::string outcome = finished.get();
    if (!outcome.empty()) {
      state.SkipWithError(outcome.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch * coroutines);
  state.counters["connections"] = server.Accepted();
}

BENCHMARK(BM_GetOneConnection)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetConcurrent)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
