// The HTTP client's response framing: a loopback server answers a real
// Transport::RoundTrip with the input as the bytes of its reply, and the
// client reads the body to its end (inflating it when the reply says gzip).
// The first input byte picks the method: 'H' for HEAD, anything else GET.
// For a GET, what the client makes of the reply is compared with Beast's
// plain response parser run over the same bytes.
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "check.hpp"
#include "platform/fmt/ascii.hpp"
#include "platform/http/exchange.hpp"
#include "platform/http/request.hpp"
#include "platform/http/transport.hpp"
#include "platform/runtime/runtime.hpp"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace http = platform::http;
namespace runtime = platform::runtime;
using asio::ip::tcp;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

struct Fixture {
  Fixture() : acceptor(asio::make_strand(runtime::IoContext())), transport(options()) {
    const tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(any.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(any);
    acceptor.listen();
    url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/fuzz";
  }

  // No idle connections: every run dials afresh and is like every other.
  static http::TransportOptions options() {
    http::TransportOptions o;
    o.maxIdleConnsPerHost = -1;
    return o;
  }

  tcp::acceptor acceptor;
  http::Transport transport;
  std::string url;
};

Fixture& fixture() {
  static auto* f = new Fixture;
  return *f;
}

// One connection: reads the request head, sends `reply`, ends its side and
// waits for the client to close.
asio::awaitable<void> serve(tcp::acceptor& acceptor, std::string_view reply) {
  auto [ec, socket] = co_await acceptor.async_accept(kToken);
  FUZZ_CHECK(!ec);
  std::string request;
  (void)co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", kToken);
  (void)co_await asio::async_write(socket, asio::buffer(reply), kToken);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 4096> scratch;
  for (;;) {
    auto [readError, n] = co_await socket.async_read_some(asio::buffer(scratch), kToken);
    if (readError) co_return;
  }
}

// What a GET should give for `reply`: the body of the first final
// response, empty for a compressed body (not compared); nothing when the
// reply holds no complete, well-formed response.
struct Expected {
  std::string body;
  bool compressed = false;
};

std::optional<Expected> expected(std::string_view reply) {
  for (;;) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(http::kMaxResponseHeaderBytes);
    parser.body_limit(boost::none);
    parser.eager(true);
    boost::system::error_code ec;
    for (;;) {
      const std::size_t used = parser.put(asio::buffer(reply.data(), reply.size()), ec);
      reply.remove_prefix(used);
      if (ec || parser.is_done() || used == 0) break;
    }
    if ((!ec || ec == bhttp::error::need_more) && parser.is_header_done() && !parser.is_done() &&
        reply.empty()) {
      // The server ends its side after the reply.
      ec = {};
      parser.put_eof(ec);
    }
    if (ec || !parser.is_done()) return std::nullopt;
    const auto& message = parser.get();
    const int code = message.result_int();
    if (code >= 100 && code < 200 && code != 101) continue;
    const auto coding = message[bhttp::field::content_encoding];
    if (platform::fmt::EqualFoldAscii(std::string_view(coding.data(), coding.size()), "gzip"))
      return Expected{{}, true};
    return Expected{message.body(), false};
  }
}

asio::awaitable<void> roundTrip(http::Transport& transport, std::string url, std::string method,
                                std::string_view reply) {
  auto request = http::NewRequest(std::move(method), url);
  FUZZ_CHECK(request);
  const bool head = request->method == "HEAD";
  const std::optional<Expected> want = head ? std::nullopt : expected(reply);
  auto response = co_await transport.RoundTrip(*request);
  if (!response) {
    FUZZ_CHECK(head || !want);
    co_return;
  }
  FUZZ_CHECK(response->body != nullptr);
  auto body = co_await http::ReadAll(*response->body);
  response->body->Close();
  if (body && response->contentLength >= 0)
    FUZZ_CHECK(body->size() == static_cast<std::uint64_t>(response->contentLength) || head);
  if (head || (want && want->compressed)) co_return;
  // A complete response is read whole; a broken one fails.
  FUZZ_CHECK(body.Ok() == want.has_value());
  if (body) FUZZ_CHECK(*body == want->body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Fixture& f = fixture();
  const std::string method = data[0] == 'H' ? "HEAD" : "GET";
  const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::promise<void> served;
  asio::co_spawn(f.acceptor.get_executor(), serve(f.acceptor, reply),
                 [&served](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                   served.set_value();
                 });
  runtime::RunSync(roundTrip(f.transport, f.url, method, reply));
  served.get_future().wait();
  return 0;
}
