/*
 * Sets TMPDIR to a path, to nothing and to unset in turn, and checks the directory TempDirectory
 * returns for each.
 */
#include "platform/log/environment.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace platform::log {
namespace {

class TempDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* dir = ::getenv("TMPDIR")) saved_ = dir;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Holds no value if TMPDIR was unset before the test, so that TearDown can tell that from set
  // but empty.
  std::optional<std::string> saved_;
};

TEST_F(TempDirectoryTest, IsTmpdirOrTmpWhenThatIsEmptyOrUnset) {
  ::setenv("TMPDIR", "/var/scratch", 1);
  EXPECT_EQ(TempDirectory(), "/var/scratch");
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(TempDirectory(), "/tmp");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(TempDirectory(), "/tmp");
}

}  // namespace
}  // namespace platform::log
