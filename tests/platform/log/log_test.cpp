// The process-wide logger. Only death tests touch it, so that its state and
// flusher thread live in the child processes and never in the test runner.
#include "platform/log/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace platform::log {
namespace {

using ::testing::EndsWith;

TEST(FormatAt, LocatesTheCallThatMadeIt) {
  const FormatAt at("text");
  const auto line = __LINE__ - 1;
  EXPECT_EQ(at.location.line(), line);
  EXPECT_THAT(at.location.file_name(), EndsWith("log_test.cpp"));
}

TEST(Verbosity, IsZeroSoVerboseLinesAreOff) {
  EXPECT_EQ(Verbosity(), 0);
  EXPECT_TRUE(V(0));
  EXPECT_FALSE(V(1));
  EXPECT_FALSE(V(3));
}

TEST(FlushOnTerminationSignalsDeathTest, FlushesThenDiesByTheSignal) {
  std::string dir = (std::filesystem::temp_directory_path() / "log_test.XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);

  EXPECT_EXIT(
      {
        ::setenv("TMPDIR", dir.c_str(), 1);
        FlushOnTerminationSignals();
        Infof("waiting for %s", "SIGTERM");
        ::kill(::getpid(), SIGTERM);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGTERM), "waiting for SIGTERM");

  // Without the flush the line would have died in the buffer.
  std::string info;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".log.INFO.") != std::string::npos) info = entry.path().string();
  }
  ASSERT_FALSE(info.empty());
  std::ifstream in(info);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), EndsWith("] waiting for SIGTERM\n"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform::log
