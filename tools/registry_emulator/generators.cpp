/*
 * Two endpoints that move bodies without touching the store: one produces pseudo-random bytes of a
 * requested size, the other hashes and counts what it receives. Each checks the method, then
 * passes a lambda to streamBody or readBody. The lambdas hold references to locals, which stay
 * valid because the call is awaited to its end.
 */
#include "registry_emulator/generators.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "registry_emulator/http_rules.hpp"
#include "registry_emulator/streams.hpp"

namespace registry_emulator {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace errors = platform::errors;

template <class Stream>
asio::awaitable<void> generate(Exchange<Stream>& x, std::string_view path) {
  if (x.request().method() != http::verb::get) {
    co_await methodNotAllowed(x, "GET");
    co_return;
  }
  const std::optional<std::uint64_t> size = GenerateSize(path);
  if (!size) {
    co_await replyText(x, http::status::bad_request, "expected /generate/<decimal byte count>\n");
    co_return;
  }
  PseudoRandomStream bytes;
  std::uint64_t left = *size;
  // No length is passed although it is known, so the body goes out chunked, or ended by closing
  // for HTTP/1.0.
  co_await streamBody(x, makeHead(x, http::status::ok, kOctets), std::nullopt,
                      [&](std::span<char> out) -> errors::Result<Piece> {
                        // A size of 150000 gives pieces of 65536, 65536 and 18928 bytes; size 0
                        // gives one empty last piece.
                        const std::size_t n = std::min<std::uint64_t>(left, out.size());
                        bytes.Fill(out.first(n));
                        left -= n;
                        return Piece{n, left == 0};
                      });
}

template <class Stream>
asio::awaitable<void> discard(Exchange<Stream>& x) {
  if (x.request().method() != http::verb::post) {
    co_await methodNotAllowed(x, "POST");
    co_return;
  }
  Sha256 sha;
  std::uint64_t count = 0;
  errors::Error err = co_await readBody(x, [&](std::string_view part) {
    sha.Update(part);
    count += part.size();
  });
  // The connection has failed, so no answer is sent.
  if (err) co_return;
  // Digits and hexadecimal need no JSON escaping.
  std::string json =
      "{\"bytes\":" + std::to_string(count) + ",\"sha256\":\"" + sha.FinishHex() + "\"}\n";
  co_await replyJson(x, http::status::ok, std::move(json));
}

template asio::awaitable<void> generate(Exchange<PlainStream>&, std::string_view);
template asio::awaitable<void> generate(Exchange<TlsStream>&, std::string_view);
template asio::awaitable<void> discard(Exchange<PlainStream>&);
template asio::awaitable<void> discard(Exchange<TlsStream>&);

}  // namespace registry_emulator
