// Keeps the process logger's files in a directory of the test's own, and
// captures what it writes to standard error.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "child_process.hpp"

namespace test_support {

// Must be set before the logger writes its first line.
inline void KeepLogFilesInTempDir() {
  static TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
}

class StderrCapture {
 public:
  StderrCapture() { ::testing::internal::CaptureStderr(); }
  ~StderrCapture() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
  }
  std::string Take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

}  // namespace test_support
