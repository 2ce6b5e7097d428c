#include "platform/http/body_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace platform::http {
namespace asio = boost::asio;

asio::awaitable<errors::Result<std::size_t>> StringBodyReader::Read(asio::mutable_buffer buffer) {
  if (closed_) co_return errors::New("http: read on closed body");
  const std::size_t n = std::min(buffer.size(), data_.size() - offset_);
  std::memcpy(buffer.data(), data_.data() + offset_, n);
  offset_ += n;
  co_return n;
}

std::shared_ptr<StringBodyReader> NewStringBody(std::string data) {
  return std::make_shared<StringBodyReader>(std::move(data));
}

std::shared_ptr<BodyReader> NewEmptyBody() { return NewStringBody(std::string()); }

asio::awaitable<errors::Result<std::string>> ReadAll(BodyReader& body) {
  std::string all;
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    auto n = co_await body.Read(asio::buffer(chunk));
    if (!n) co_return n.Err();
    if (*n == 0) co_return all;
    all.append(chunk.data(), *n);
  }
}

}  // namespace platform::http
