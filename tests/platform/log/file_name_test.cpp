/*
 * Checks the names built for log files and for the link of a severity against literal strings.
 */
#include "platform/log/file_name.hpp"

#include <gtest/gtest.h>

namespace platform::log {
namespace {

TEST(LogFileName, JoinsProgramHostUserSeverityTimeAndPid) {
  const struct {
    const char* user;
    Severity severity;
    Timestamp created;
    int pid;
    const char* want;
  } cases[] = {
      {"bob",
       Severity::Info,
       {2024, 1, 2, 3, 4, 5, 999999},
       4242,
       "prog.host.bob.log.INFO.20240102-030405.4242"},
      {"DOM\\sub\\bob",
       Severity::Warning,
       {987, 12, 31, 23, 59, 59, 0},
       7,
       "prog.host.DOM_sub_bob.log.WARNING.09871231-235959.7"},
  };
  // The time is cut to whole seconds, dropping the 999999 microseconds; year 987 is padded to
  // 0987, and both backslashes in the user become underscores.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(LogFileName("prog", "host", c.user, c.severity, c.created, c.pid), c.want);
  }
  EXPECT_EQ(LinkName("prog", Severity::Error), "prog.ERROR");
}

}  // namespace
}  // namespace platform::log
