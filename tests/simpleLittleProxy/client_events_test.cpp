/*
 * Checks the text that `exchangeLogLine` builds from a cause, a duration and an error, comparing
 * whole lines for a table of cases.
 */
#include "simpleLittleProxy/client_events.hpp"

#include <gtest/gtest.h>

namespace simpleLittleProxy {
namespace {

using namespace std::chrono_literals;
using Cause = api_keys::Events::Cause;

TEST(ExchangeLogLineTest, NamesCauseDurationAndOutcome) {
  struct Case {
    Cause cause;
    // Nanoseconds hold the table's us and ms literals without loss. The expected text has
    // milliseconds with one decimal, so 3140us must show as 3.1ms.
    std::chrono::nanoseconds took;
    platform::errors::Error failure;
    std::string line;
  } cases[] = {
      {Cause::FirstUse, 3140us, {}, "session token exchange for first use took 3.1ms: ok"},
      {Cause::Refusal, 1200ms, platform::errors::New("dial tcp 127.0.0.1:1: connect: connection refused"),
       "session token exchange after a 401 refusal took 1200.0ms: failed: dial tcp 127.0.0.1:1: connect: "
       "connection refused"},
      // A refused hand request fails without a text; its status is logged apart.
      {Cause::FirstUse, 0ns, platform::errors::New(""), "session token exchange for first use took 0.0ms: failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(exchangeLogLine(c.cause, c.took, c.failure), c.line);
  }
}

}  // namespace
}  // namespace simpleLittleProxy
