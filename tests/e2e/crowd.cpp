/*
 * Drives all clients as coroutines on one io_context, in two runs of it. The first run only
 * connects; the second sends the requests while a timer guards against a stuck answer. Both kinds
 * of coroutine write their outcome into one Shared object, which needs no lock because a single
 * thread runs the context. RunCrowd blocks until the last client has finished and then returns the
 * collected result.
 */
#include "crowd.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <exception>
#include <memory>
#include <tuple>

namespace e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Errors come back as the first tuple element instead of being thrown, so a failed client is
// counted and does not end the run.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// Touched on the crowd's one thread only.
struct Shared {
  const CrowdOptions& options;
  CrowdResult result;
  int answered = 0;
  int running = 0;  // clients still sending
};

asio::awaitable<void> connectOne(tcp::socket& socket, tcp::endpoint endpoint, Shared& shared) {
  auto [ec] = co_await socket.async_connect(endpoint, kToken);
  if (ec) {
    ++shared.result.connectFailures;
    // Connecting opens the socket, and it stays open after a failure. Closing it is what makes
    // requestsOn skip this client.
    boost::system::error_code ignored;
    socket.close(ignored);
  }
}

asio::awaitable<void> requestsOn(tcp::socket& socket, int client, Shared& shared) {
  if (!socket.is_open()) co_return;
  const std::string request = "GET " + shared.options.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Kept across requests: a read may take in bytes beyond the end of one answer, and those belong
  // to the next.
  beast::flat_buffer buffer;
  for (int i = 0; i < shared.options.requestsPerClient; ++i) {
    const auto sentAt = std::chrono::steady_clock::now();
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), kToken);
    http::response<http::string_body> response;
    beast::error_code ec = wec;
    if (!ec) std::tie(ec, written) = co_await http::async_read(socket, buffer, response, kToken);
    // The first failure ends the client, so it adds at most one entry to errors and its remaining
    // requests are not sent.
    if (ec) {
      shared.result.errors.push_back(ec.message());
      co_return;
    }
    ++shared.result.statuses[response.result_int()];
    ++shared.answered;
    if (shared.options.afterEach &&
        !shared.options.afterEach(Answered{shared.answered, client, static_cast<int>(response.result_int()), sentAt})) {
      co_return;
    }
  }
}

}  // namespace

int CrowdResult::Count(int status) const {
  const auto found = statuses.find(status);
  return found == statuses.end() ? 0 : found->second;
}

std::string CrowdResult::Describe() const {
  std::string text;
  for (const auto& [status, count] : statuses) {
    text += (text.empty() ? "" : ", ") + std::to_string(status) + " x" + std::to_string(count);
  }
  if (connectFailures > 0) text += "; " + std::to_string(connectFailures) + " connects failed";
  if (!errors.empty()) text += "; " + std::to_string(errors.size()) + " errors, first: " + errors.front();
  return text;
}

CrowdResult RunCrowd(int port, const CrowdOptions& options) {
  asio::io_context context;
  Shared shared{options, {}, 0, 0};
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  for (int i = 0; i < options.clients; ++i) sockets.push_back(std::make_unique<tcp::socket>(context));

  // Every connection stands before the first request goes.
  for (auto& socket : sockets) asio::co_spawn(context, connectOne(*socket, endpoint, shared), asio::detached);
  context.run();
  // A context that ran out of work is stopped; without the restart the second run would return at
  // once.
  context.restart();

  // A stuck answer must fail the test, not hang it.
  asio::steady_timer limit(context, options.limit);
  limit.async_wait([&sockets](boost::system::error_code ec) {
    // An error here means the timer was cancelled because all clients had finished. Otherwise
    // closing the sockets makes the pending operations fail, which ends their coroutines.
    if (ec) return;
    for (auto& socket : sockets) socket->close(ec);
  });
  shared.running = options.clients;
  for (int i = 0; i < options.clients; ++i) {
    asio::co_spawn(context, requestsOn(*sockets[i], i, shared), [&](std::exception_ptr error) {
      // Also reached by clients that never connected. Without the cancel, the run would last until
      // the limit even when all answers are in.
      if (--shared.running == 0) limit.cancel();
      // Leaves through context.run(), so the caller of RunCrowd sees the exception.
      if (error) std::rethrow_exception(error);
    });
  }
  context.run();
  return shared.result;
}

}  // namespace e2e
