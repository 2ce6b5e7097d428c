#include "simpleLittleProxy/loopback_guard.hpp"

#include <gtest/gtest.h>

namespace simpleLittleProxy {
namespace {

// In this order on purpose: a host found loopback once is remembered, and
// what follows it must still be judged on its own.
TEST(LoopbackHostTest, JudgesEachHostWhateverCameBefore) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:5000", true},
      {"127.0.0.1:5000", true},
      {"127.0.0.10:5000", true},
      {"127.0.0.1.evil:5000", false},
      {"evil.example:80", false},
      {"127.0.0.1:5000", true},
      {"localhost:5000", true},
      {"LOCALHOST.", true},
      {"[::1]:5000", true},
      {"user@127.0.0.1:5000", false},
      {"10.0.0.1:5000", false},
      {"[::2]:5000", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isLoopbackHost(c.host), c.loopback);
  }
}

}  // namespace
}  // namespace simpleLittleProxy
