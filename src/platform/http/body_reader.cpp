/*
 * Supplies the in-memory and empty bodies, and two loops that consume any body through Read. Both
 * loops rely on a read of 0 bytes meaning the end.
 */
#include "platform/http/body_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace platform::http {
namespace asio = boost::asio;

asio::awaitable<errors::Result<std::size_t>> BodyReader::SpliceTo(int, std::size_t) {
  throw std::logic_error("SpliceTo on a body that cannot splice");
  // Never reached, but it makes this a coroutine: the exception surfaces when the call is awaited.
  co_return 0;
}

asio::awaitable<errors::Result<std::size_t>> StringBodyReader::Read(asio::mutable_buffer buffer) {
  if (closed_) co_return errors::New("http: read on closed body");
  // At the end this is 0, which is the end signal, and further reads repeat it.
  const std::size_t n = std::min(buffer.size(), data_.size() - offset_);
  std::memcpy(buffer.data(), data_.data() + offset_, n);
  offset_ += n;
  co_return n;
}

std::shared_ptr<BodyReader> StringBodyReader::Replay() { return NewStringBody(data_); }

std::shared_ptr<StringBodyReader> NewStringBody(std::string data) {
  return std::make_shared<StringBodyReader>(std::move(data));
}

namespace {

// Holds no state, so one serves every empty body, and closing it changes
// nothing: a body with no bytes has no end to reach early.
class emptyBody final : public BodyReader {
 public:
  asio::awaitable<errors::Result<std::size_t>> Read(asio::mutable_buffer) override { co_return 0; }
  void Close() override {}
};

}  // namespace

std::shared_ptr<BodyReader> NewEmptyBody() {
  static const auto empty = std::make_shared<emptyBody>();
  return empty;
}

asio::awaitable<errors::Result<std::string>> ReadAll(BodyReader& body) {
  std::string all;
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    auto n = co_await body.Read(asio::buffer(chunk));
    // An error discards what was gathered so far.
    if (!n) co_return n.Err();
    if (*n == 0) co_return all;
    all.append(chunk.data(), *n);
  }
}

asio::awaitable<bool> DrainAndClose(BodyReader& body, std::size_t limit) {
  std::array<char, 4 * 1024> sink;
  std::size_t total = 0;
  bool ended = false;
  while (total <= limit) {
    // Asks for one byte past the limit to tell a body that fits from a longer one. With limit 10,
    // a 10-byte body leaves total at 10 and the next read gives 0; an 11th byte ends the loop with
    // ended still false.
    auto n = co_await body.Read(asio::buffer(sink.data(), std::min(sink.size(), limit - total + 1)));
    if (!n) break;
    if (*n == 0) {
      ended = true;
      break;
    }
    total += *n;
  }
  body.Close();
  co_return ended;
}

}  // namespace platform::http
