/*
 * Checks that Manager keeps values of any type by copy, turns them into text on request, and gives
 * an empty string for an absent key or a type without a text form. A second test has eight threads
 * share the one instance from GetConfigInstance.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace config {
namespace {

struct Record {
  int field = 0;
};

TEST(ManagerTest, StoresCopiesAndWritesPlainText) {
  Manager m;
  EXPECT_FALSE(m.Get("absent").has_value());
  EXPECT_EQ(m.GetString("absent"), "");

  struct Case {
    std::any value;
    const char* text;
  } cases[] = {
      {std::string("text"), "text"},     {std::int64_t{-42}, "-42"}, {7u, "7"},
      {true, "true"},                    {2.5, "2.5"},               {Record{3}, ""},
  };
  // Every round overwrites the same key, so a value is also replaced by one of another type.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    m.Set("k", c.value);
    EXPECT_EQ(m.GetString("k"), c.text);
  }

  Record r{1};
  m.Set("record", r);
  r.field = 2;  // the store holds its own copy
  auto got = std::any_cast<Record>(m.Get("record"));
  EXPECT_EQ(got.field, 1);
  got.field = 3;  // and hands out copies
  EXPECT_EQ(std::any_cast<Record>(m.Get("record")).field, 1);
}

TEST(ManagerTest, OneInstanceUnderConcurrentUse) {
  std::vector<Manager*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      // Each thread writes its own element of a vector sized beforehand, so this needs no lock.
      seen[i] = &GetConfigInstance();
      for (int n = 0; n < 1000; ++n) seen[i]->Set("key" + std::to_string(i), n);
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(GetConfigInstance().GetString("key" + std::to_string(i)), "999");
  }
}

}  // namespace
}  // namespace config
