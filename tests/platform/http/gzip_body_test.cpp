/*
 * Checks GzipBody by compressing text with zlib, feeding it through a body that limits each read,
 * and inflating it again through reads of a chosen size. The two sizes vary independently, so
 * neither the compressed nor the inflated side may depend on where a piece ends. Broken streams
 * must end in an error with a known start.
 */
#include "platform/http/gzip_body.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/runtime/runtime.hpp"

namespace platform::http {
namespace {

std::string gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  // The bound is large enough for the whole result, so a single deflate call with Z_FINISH
  // completes the stream; the string is then cut to total_out.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A body that hands out its bytes a few at a time, so that inflating
// crosses every boundary.
class Trickle final : public BodyReader {
 public:
  Trickle(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  boost::asio::awaitable<errors::Result<std::size_t>> Read(boost::asio::mutable_buffer buffer) override {
    // Gives 0 once the data is used up, which is how a body tells its end.
    const std::size_t n = std::min({buffer.size(), step_, data_.size() - at_});
    std::memcpy(buffer.data(), data_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  void Close() override {}

 private:
  std::string data_;
  std::size_t step_;
  std::size_t at_ = 0;
};

errors::Result<std::string> inflateAll(std::string compressed, std::size_t step, std::size_t readSize) {
  // The coroutine refers to this function's parameters, which stay alive because RunSync returns
  // only when the coroutine is done.
  return runtime::RunSync([&]() -> boost::asio::awaitable<errors::Result<std::string>> {
    GzipBody body(std::make_shared<Trickle>(compressed, step));
    std::string out;
    std::vector<char> buffer(readSize);
    for (;;) {
      auto n = co_await body.Read(boost::asio::buffer(buffer));
      if (!n) co_return n.Err();
      if (*n == 0) co_return out;
      out.append(buffer.data(), *n);
    }
  }());
}

TEST(GzipBodyTest, InflatesWhateverThePieceSizes) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919) + ",";
  const std::string packed = gzip(text);
  // The first pair feeds one compressed byte at a time, the second takes one inflated byte at a
  // time, and the last offers the whole input at once but drains it three bytes per read.
  const struct {
    std::size_t step;
    std::size_t readSize;
  } cases[] = {{1, 7}, {13, 1}, {4096, 100000}, {packed.size(), 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE("step " + std::to_string(c.step) + ", reads of " + std::to_string(c.readSize));
    auto out = inflateAll(packed, c.step, c.readSize);
    ASSERT_TRUE(out) << out.Err().Text();
    EXPECT_EQ(*out, text);
  }
}

TEST(GzipBodyTest, EdgesOfTheStream) {
  const std::string packed = gzip("hello, world");
  // A gzip member ends in 8 bytes, the checksum and then the length. Cutting 5 leaves an
  // incomplete trailer; the checksum case replaces the first 4 of the 8 and keeps the length.
  const struct {
    const char* name;
    std::string input;
    bool ok;
    std::string want;  // the text, or the start of the error
  } cases[] = {
      {"empty body", "", true, ""},
      {"two members", gzip("hello, ") + gzip("world"), true, "hello, world"},
      {"cut short", packed.substr(0, packed.size() - 5), false, "unexpected EOF"},
      {"not gzip", "plain text, not compressed at all", false, "gzip: "},
      {"garbage after a member", packed + "xxxxxxxxxxxxxxxxxx", false, "gzip: "},
      {"bad checksum", packed.substr(0, packed.size() - 8) + std::string("\x01\x02\x03\x04", 4) +
                           packed.substr(packed.size() - 4),
       false, "gzip: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pieces of 5 split even the 10-byte gzip header across reads.
    auto out = inflateAll(c.input, 5, 64);
    if (c.ok) {
      ASSERT_TRUE(out) << out.Err().Text();
      EXPECT_EQ(*out, c.want);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.Err().Text().rfind(c.want, 0), 0u) << out.Err().Text();
    }
  }
}

}  // namespace
}  // namespace platform::http
