// The gzip body of the HTTP client: compressed bytes arrive in pieces and
// are read out through buffers, both of sizes the input chooses, until the
// end or an error.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "platform/http/gzip_body.hpp"

namespace asio = boost::asio;
namespace http = platform::http;
namespace errors = platform::errors;

namespace {

// Hands out the compressed bytes at most `piece` at a time.
class piecewiseBody final : public http::BodyReader {
 public:
  piecewiseBody(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}

  asio::awaitable<errors::Result<std::size_t>> Read(asio::mutable_buffer buffer) override {
    if (closed_) co_return errors::New("closed");
    const std::size_t n = std::min({buffer.size(), piece_, data_.size()});
    std::copy_n(data_.data(), n, static_cast<char*>(buffer.data()));
    data_.remove_prefix(n);
    co_return n;
  }
  void Close() override { closed_ = true; }

 private:
  std::string_view data_;
  std::size_t piece_;
  bool closed_ = false;
};

asio::awaitable<void> readAll(http::GzipBody& body, std::size_t bufferSize) {
  std::vector<char> buffer(bufferSize);
  std::size_t total = 0;
  for (;;) {
    auto n = co_await body.Read(asio::buffer(buffer));
    if (!n) {
      // An error stays.
      auto again = co_await body.Read(asio::buffer(buffer));
      FUZZ_CHECK(!again && again.Err() == n.Err());
      co_return;
    }
    FUZZ_CHECK(*n <= buffer.size());
    if (*n == 0) {
      auto again = co_await body.Read(asio::buffer(buffer));
      FUZZ_CHECK(again && *again == 0);
      co_return;
    }
    total += *n;
    // Inflating more than this is a decompression bomb the fuzzer need not chase.
    if (total > (64u << 20)) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 64 * 97;
  const std::size_t bufferSize = 1 + data[1] % 64 * 311;
  const std::string_view compressed(reinterpret_cast<const char*>(data) + 2, size - 2);

  static auto* const context = new asio::io_context;
  asio::io_context& io = *context;
  io.restart();
  auto body = std::make_shared<http::GzipBody>(std::make_shared<piecewiseBody>(compressed, piece));
  asio::co_spawn(io, readAll(*body, bufferSize), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  body->Close();
  return 0;
}
