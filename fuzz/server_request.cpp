// The local server's request framing: the input is what a client sends on
// one connection (heads, bodies of either framing, pipelined requests), and
// the server's own connection code serves it to a handler that reads every
// body to its end, except for targets naming "skip", whose bodies the server
// must read away itself. What the handler gets is compared with Beast's
// plain request parser run over the same bytes. The connection is a socket
// pair, so a run needs no ports and is the same every time.
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "platform/http_server/conn.hpp"
#include "platform/http_server/server.hpp"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace hs = platform::http_server;
using asio::local::stream_protocol;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

struct Seen {
  std::string method;
  std::string target;
  std::string body;
  bool complete = false;  // the body was read to its end without an error
};

// The requests of `input` as Beast's own parser reads them, one after
// another until one is incomplete or malformed ("OPTIONS *" left out: the
// server answers it without the handler). The body grows as bytes arrive:
// a string body would reserve whatever length the head declares.
std::vector<Seen> expected(std::string_view input) {
  std::vector<Seen> out;
  while (!input.empty()) {
    bhttp::request_parser<bhttp::dynamic_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(hs::kMaxHeaderBytes));
    parser.body_limit(boost::none);
    parser.eager(true);
    boost::system::error_code ec;
    for (;;) {
      const std::size_t used = parser.put(asio::buffer(input.data(), input.size()), ec);
      input.remove_prefix(used);
      if (ec || parser.is_done() || used == 0) break;
    }
    if (!parser.is_header_done()) break;
    const auto& message = parser.get();
    Seen seen{std::string(message.method_string()), std::string(message.target()),
              boost::beast::buffers_to_string(message.body().data()), !ec && parser.is_done()};
    if (seen.target != "*") out.push_back(std::move(seen));
    if (ec || !parser.is_done()) break;
  }
  return out;
}

asio::awaitable<void> handle(std::vector<Seen>& seen, hs::ResponseWriter& w, hs::ServerRequest& r) {
  FUZZ_CHECK(r.body != nullptr);
  Seen s{r.method, r.requestURI, {}, false};
  std::string outcome = "unread";
  if (r.requestURI.find("skip") == std::string::npos) {
    std::array<char, 1000> buffer;
    for (;;) {
      auto n = co_await r.body->Read(asio::buffer(buffer));
      if (!n) {
        outcome = n.Err().Text();
        break;
      }
      if (*n == 0) {
        outcome = "end";
        s.complete = true;
        break;
      }
      s.body.append(buffer.data(), *n);
    }
  }
  if (r.contentLength > 0 && s.complete)
    FUZZ_CHECK(s.body.size() == static_cast<std::uint64_t>(r.contentLength));
  const std::string answer = r.method + " " + r.requestURI + ": " + outcome + "\n";
  seen.push_back(std::move(s));
  w.header().Set("X-Read", std::to_string(seen.back().body.size()));
  (void)co_await w.Write(asio::buffer(answer));
}

// The client sends the input and ends its side; it reads the answers away
// at the same time, so that a long answer never stops the server.
asio::awaitable<void> send(stream_protocol::socket& socket, std::string_view input) {
  (void)co_await asio::async_write(socket, asio::buffer(input), kToken);
  boost::system::error_code ignored;
  socket.shutdown(stream_protocol::socket::shutdown_send, ignored);
}

asio::awaitable<void> receive(stream_protocol::socket& socket) {
  std::array<char, 4096> scratch;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kToken);
    if (ec) co_return;
  }
}

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);

  // One context for all runs: a new one per run would cost more than the run.
  static auto* const context = new asio::io_context;
  asio::io_context& io = *context;
  io.restart();
  hs::Socket server(io.get_executor());
  // The server's code asks a TCP socket for nothing a socket pair cannot do
  // (no-delay and the addresses fail quietly).
  server.assign(asio::ip::tcp::v4(), fds[0]);
  stream_protocol::socket peer(io);
  peer.assign(stream_protocol(), fds[1]);

  std::vector<Seen> seen;
  auto handler = std::make_shared<const hs::Handler>(
      [&seen](hs::ResponseWriter& w, hs::ServerRequest& r) { return handle(seen, w, r); });
  hs::ServeConn(std::move(server), handler);
  asio::co_spawn(io, send(peer, input), rethrow);
  asio::co_spawn(io, receive(peer), rethrow);
  io.run();

  // The handler got the requests in order, each body as sent; the server
  // may stop early (a request it refuses), never late.
  const std::vector<Seen> want = expected(input);
  FUZZ_CHECK(seen.size() <= want.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    FUZZ_CHECK(seen[i].method == want[i].method && seen[i].target == want[i].target);
    if (seen[i].complete) FUZZ_CHECK(want[i].complete && seen[i].body == want[i].body);
    if (want[i].complete && seen[i].target.find("skip") == std::string::npos)
      FUZZ_CHECK(seen[i].complete);
  }
  return 0;
}
