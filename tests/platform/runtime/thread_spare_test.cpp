/*
 * Tests the per-thread stores of spare buffers behind TakeSpare, GiveSpare and ScopedSpare: what
 * was given comes back emptied with its storage, unsuitable or surplus buffers are turned away,
 * and threads do not share. Reuse is recognised by the data pointer or by capacity, since a fresh
 * buffer has only its default capacity. The stores outlive a single test, so the fixture drains
 * them first.
 */
#include "platform/runtime/thread_spare.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <string>
#include <thread>

namespace platform::runtime {
namespace {

// Each test starts with this thread's stores empty.
class ThreadSpareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The comparison is with a new string's capacity, not 0, because the small-string buffer can
    // give even an unused string some capacity.
    while (TakeSpare<std::string>().capacity() > std::string().capacity()) {
    }
    while (TakeSpare<boost::beast::flat_buffer>().capacity() > 0) {
    }
  }
};

TEST_F(ThreadSpareTest, GivenStorageIsTakenAgainEmptied) {
  // 2000 characters do not fit a small-string buffer, so the pointer names heap storage that
  // survives moves of the string.
  std::string first(2000, 'x');
  const char* storage = first.data();
  GiveSpare(first, 4096);
  const std::string again = TakeSpare<std::string>();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.data(), storage);
  EXPECT_GE(again.capacity(), 2000u);
  // The store is empty again: a new buffer comes.
  EXPECT_EQ(TakeSpare<std::string>().capacity(), std::string().capacity());

  boost::beast::flat_buffer buffer;
  buffer.commit(boost::asio::buffer_copy(buffer.prepare(100), boost::asio::buffer("abc", 3)));
  GiveSpare(buffer, 4096);
  const auto taken = TakeSpare<boost::beast::flat_buffer>();
  EXPECT_EQ(taken.size(), 0u);
  EXPECT_GE(taken.capacity(), 100u);
}

TEST_F(ThreadSpareTest, LargeEmptyOrSurplusBuffersAreNotKept) {
  std::string large(10000, 'x');
  GiveSpare(large, 4096);
  EXPECT_EQ(large.size(), 10000u);  // refused, left as it was
  std::string none;
  GiveSpare(none, 4096);

  std::string kept[5];
  for (auto& s : kept) {
    s.assign(500, 'y');
    GiveSpare(s, 4096);
  }
  int taken = 0;
  while (TakeSpare<std::string>().capacity() >= 500) ++taken;
  // Five strings of 500 were given and four come back: the store keeps at most four.
  EXPECT_EQ(taken, 4);
}

TEST_F(ThreadSpareTest, EachThreadHasItsOwn) {
  std::string mine(1000, 'x');
  GiveSpare(mine, 4096);
  std::size_t otherCapacity = 0;
  std::thread([&] { otherCapacity = TakeSpare<std::string>().capacity(); }).join();
  EXPECT_EQ(otherCapacity, std::string().capacity());
  EXPECT_GE(TakeSpare<std::string>().capacity(), 1000u);
}

TEST_F(ThreadSpareTest, ScopedSpareGivesBackAtScopeEnd) {
  const char* storage = nullptr;
  {
    ScopedSpare<std::string> spare(4096);
    spare->resize(300);
    storage = spare->data();
  }
  ScopedSpare<std::string> again(4096);
  EXPECT_EQ(again->data(), storage);
  EXPECT_TRUE(again->empty());
}

}  // namespace
}  // namespace platform::runtime
