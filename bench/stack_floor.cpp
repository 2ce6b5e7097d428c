// The cost of the stack alone: the least a forwarder built on slp's own
// stack (one io_context on one thread, whose executor orders each
// connection's work, a C++20 coroutine per connection, Asio's reactor) spends per small request. It does only what
// no proxy can skip: read a request, add the bearer line, write it on its
// own registry connection, read the answer to its declared end, write it
// back. No parsing beyond that, no header map, no pool, no token exchange.
// A figure for slp's cost to be read against; never a product.
//
//   stack_floor PORT UPSTREAM_PORT TOKEN
//
// GET requests without bodies only, answers with a Content-Length: what the
// small-GET rounds send.
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/fmt/ascii.hpp"
#include "platform/http/header.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

namespace {

// The declared body length of the answer whose head is `head` (its status
// line and fields, each ending in CRLF), -1 if none.
long long declaredLength(std::string_view head) {
  while (!head.empty()) {
    const std::size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        platform::fmt::EqualFoldAscii(line.substr(0, colon), "Content-Length"))
      return platform::http::ParseContentLength(line.substr(colon + 1));
  }
  return -1;
}

asio::awaitable<void> relay(tcp::socket client, tcp::endpoint upstreamAt, const std::string& bearer) {
  tcp::socket upstream(client.get_executor());
  if (auto [ec] = co_await upstream.async_connect(upstreamAt, kNoThrow); ec) co_return;
  upstream.set_option(tcp::no_delay(true));
  client.set_option(tcp::no_delay(true));
  std::array<char, 16384> request;
  std::array<char, 16384> answer;
  std::size_t have = 0;
  for (;;) {
    // The request head, whole.
    std::size_t end = std::string_view::npos;
    while ((end = std::string_view(request.data(), have).find("\r\n\r\n")) == std::string_view::npos) {
      if (have == request.size()) co_return;  // a head larger than the buffer
      auto [ec, n] = co_await client.async_read_some(asio::buffer(request.data() + have, request.size() - have),
                                                     kNoThrow);
      if (ec) co_return;
      have += n;
    }
    // The bearer line goes before the blank line that ends the head.
    const std::array<asio::const_buffer, 3> out = {asio::buffer(request.data(), end + 2), asio::buffer(bearer),
                                                   asio::buffer(request.data() + end + 2, 2)};
    if (auto [ec, n] = co_await asio::async_write(upstream, out, kNoThrow); ec) co_return;
    have -= end + 4;
    std::memmove(request.data(), request.data() + end + 4, have);

    // The answer to its declared end, passed on as it comes.
    std::size_t got = 0;
    long long remaining = -1;
    for (;;) {
      auto [ec, n] = co_await upstream.async_read_some(asio::buffer(answer.data() + got, answer.size() - got),
                                                       kNoThrow);
      if (ec) co_return;
      got += n;
      if (remaining < 0) {
        const auto headEnd = std::string_view(answer.data(), got).find("\r\n\r\n");
        if (headEnd == std::string_view::npos) {
          if (got == answer.size()) co_return;  // a head larger than the buffer
          continue;
        }
        const long long declared = declaredLength(std::string_view(answer.data(), headEnd + 2));
        if (declared < 0) co_return;
        remaining = declared - static_cast<long long>(got - headEnd - 4);
      } else {
        remaining -= static_cast<long long>(n);
      }
      if (auto [wec, w] = co_await asio::async_write(client, asio::buffer(answer.data(), got), kNoThrow); wec)
        co_return;
      got = 0;
      if (remaining <= 0) break;
    }
  }
}

asio::awaitable<void> acceptLoop(asio::io_context& context, tcp::acceptor& acceptor, tcp::endpoint upstreamAt,
                                 const std::string& bearer) {
  for (;;) {
    // The io_context's own executor, as slp's connections have: one thread
    // runs it, so no strand is needed.
    auto [ec, client] = co_await acceptor.async_accept(context.get_executor(), kNoThrow);
    if (ec) continue;
    const auto executor = client.get_executor();
    asio::co_spawn(executor, relay(std::move(client), upstreamAt, bearer), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: stack_floor PORT UPSTREAM_PORT TOKEN\n");
    return 2;
  }
  const auto loopback = asio::ip::make_address("127.0.0.1");
  const tcp::endpoint upstreamAt(loopback, static_cast<unsigned short>(std::atoi(argv[2])));
  const std::string bearer = std::string("Authorization: Bearer ") + argv[3] + "\r\n";
  asio::io_context context(1);
  tcp::acceptor acceptor(context, tcp::endpoint(loopback, static_cast<unsigned short>(std::atoi(argv[1]))));
  asio::co_spawn(context, acceptLoop(context, acceptor, upstreamAt, bearer), asio::detached);
  context.run();
}
