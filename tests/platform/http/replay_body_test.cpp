#include "platform/http/replay_body.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/runtime/runtime.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace errors = platform::errors;
using platform::runtime::RunSync;

// A body that arrives in pieces of `piece` bytes and can be read once, as a
// local tool's upload; it counts what was taken from it.
class oneShotBody final : public platform::http::BodyReader {
 public:
  oneShotBody(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  asio::awaitable<errors::Result<std::size_t>> Read(asio::mutable_buffer buffer) override {
    if (closed) co_return errors::New("closed");
    const std::size_t n = std::min({buffer.size(), piece_, data_.size() - at_});
    std::memcpy(buffer.data(), data_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  void Close() override { closed = true; }
  bool closed = false;

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// Reads at most `limit` bytes (all when npos).
std::string readUpTo(platform::http::BodyReader& body, std::size_t limit = std::string::npos) {
  std::string out;
  char buf[7];
  while (out.size() < limit) {
    auto n = RunSync(body.Read(asio::buffer(buf, std::min(sizeof buf, limit - out.size()))));
    if (!n) return out + "<" + n.Err().Text() + ">";
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(ReplayableBodyTest, ReplayGivesEveryByteWhateverTheFirstReaderTook) {
  const std::string data = "0123456789abcdefghijklmnopqrstuvwxyz";
  struct Case {
    const char* name;
    std::size_t firstReads;  // bytes the first attempt took
    std::size_t limit;
    bool replays;
    std::uint64_t declared = 0;  // the length the request declared; 0: none
  } cases[] = {
      {"nothing read (refused before the body went out)", 0, 4, true},
      {"part read, within the limit (refused mid-body)", 10, 16, true},
      {"all read, within the limit", data.size(), data.size(), true},
      {"more read than can be kept", 10, 8, false},
      {"declared, all read within the limit", data.size(), data.size(), true, data.size()},
      {"declared longer than the limit, part read within it", 10, 16, true, 1 << 20},
      {"declared longer than the limit, more read than can be kept", 10, 8, false, 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto original = std::make_shared<oneShotBody>(data, 5);
    ReplayableBody body(original, c.limit, c.declared);
    auto first = body.Replay();
    ASSERT_TRUE(first);
    EXPECT_EQ(readUpTo(*first, c.firstReads), data.substr(0, c.firstReads));
    // The transport closes what it sent; the original must stay readable.
    first->Close();
    auto second = body.Replay();
    ASSERT_EQ(second != nullptr, c.replays);
    if (!c.replays) continue;
    EXPECT_EQ(readUpTo(*first), "<http: invalid Read on closed Body>");
    EXPECT_EQ(readUpTo(*second), data);
    // A replay of the replay, as a stale connection may need, as long as
    // the whole body could be kept.
    auto third = second->Replay();
    ASSERT_EQ(third != nullptr, data.size() <= c.limit);
    if (third) {
      EXPECT_EQ(readUpTo(*second), "<http: invalid Read on closed Body>");
      EXPECT_EQ(readUpTo(*third), data);
    }
    EXPECT_FALSE(original->closed);
    body.Release();
    EXPECT_TRUE(original->closed);
    EXPECT_FALSE(body.Replay());
  }
}

}  // namespace
}  // namespace platform::http
