// Large bodies both ways, streamed through fixed buffers on both ends.
#include <gtest/gtest.h>

#include "fetch.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_server.hpp"

namespace platform::http {
namespace {

using test_support::Reply;
using test_support::TestServer;

// 64 MiB, or 67108864 bytes.
constexpr std::uint64_t kLarge = 64ull << 20;

// Computes the expected checksum one MiB at a time, passing each result into the next call, so the
// 64 pieces give the same value as one pass over the whole pattern without holding it in memory.
std::uint32_t patternCrc(std::uint64_t size) {
  std::uint32_t crc = 0;
  constexpr std::size_t kPiece = 1 << 20;
  for (std::uint64_t at = 0; at < size; at += kPiece)
    crc = test_support::Crc32(test_support::PatternBytes(at, static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at))), crc);
  return crc;
}

TEST(StreamingTest, LargeChunkedUpload) {
  test_support::ServerOptions options;
  options.storedBodyLimit = 0;
  TestServer server([](const auto&) { return Reply{}; }, options);
  auto client = testing::NewClient();
  // The body does not tell its length, so the upload has to go out chunked, as checked below.
  auto request = testing::MakeRequest("PUT", server.Url("/blob"), testing::PatternBody(kLarge));
  const auto f = testing::Fetch(*client, request);
  ASSERT_FALSE(f.error) << f.error.Text();
  const auto got = server.Received().back();
  EXPECT_TRUE(got.chunked);
  EXPECT_EQ(got.bodySize, kLarge);
  EXPECT_EQ(got.bodyCrc, patternCrc(kLarge));
}

TEST(StreamingTest, LargeChunkedDownload) {
  TestServer server([](const auto&) {
    Reply reply;
    reply.generatedBytes = kLarge;
    return reply;
  });
  auto client = testing::NewClient();
  struct Seen {
    errors::Error error;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::size_t largestRead = 0;
  };
  const std::string url = server.Url("/blob");
  // Reads the body by hand, since Fetch would collect all of it in one string.
  const Seen seen = runtime::RunSync([&]() -> boost::asio::awaitable<Seen> {
    Seen s;
    auto response = co_await client->Get(url);
    if (!response) {
      s.error = response.Err();
      co_return s;
    }
    std::vector<char> buffer(32 * 1024);
    for (;;) {
      auto n = co_await response->body->Read(boost::asio::buffer(buffer));
      if (!n) {
        s.error = n.Err();
        // Leaves the loop instead of returning, so the body is closed after a failed read as well.
        break;
      }
      if (*n == 0) break;
      s.largestRead = std::max(s.largestRead, *n);
      // The checksum runs on across reads, so it does not matter how the stream was cut into
      // pieces.
      s.crc = test_support::Crc32(std::string_view(buffer.data(), *n), s.crc);
      s.size += *n;
    }
    response->body->Close();
    co_return s;
  }());
  ASSERT_FALSE(seen.error) << seen.error.Text();
  EXPECT_EQ(seen.size, kLarge);
  EXPECT_EQ(seen.crc, patternCrc(kLarge));
  // No read may report more than the buffer holds.
  EXPECT_LE(seen.largestRead, 32u * 1024);
}

}  // namespace
}  // namespace platform::http
