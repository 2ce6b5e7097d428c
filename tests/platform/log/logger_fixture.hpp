// A Logger's surroundings for tests: a fresh directory, a file standing in for
// standard error and a clock that reads what the test sets.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log/logger.hpp"

namespace platform::log {

class LoggerFixture : public ::testing::Test {
 protected:
  // Local time 2024-01-02 03:04:05.000006: every file name and header below
  // follows from it.
  static std::chrono::system_clock::time_point Start() {
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 0;
    local.tm_mday = 2;
    local.tm_hour = 3;
    local.tm_min = 4;
    local.tm_sec = 5;
    // Lets mktime work out whether daylight saving applies, so the local time is the one above in
    // whatever zone the tests run.
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local)) +
           std::chrono::microseconds(6);
  }

  // A fixture that overrides this must call it before using root_ or logs_. mkdtemp replaces the
  // X's in place, which is why the pattern is a writable string.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "log_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    logs_ = root_ + "/logs";
    std::filesystem::create_directory(logs_);
    // Lies beside the log directory, not in it, so that Files() does not list it.
    stderrFd_ = ::open((root_ + "/stderr").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(stderrFd_, 0);
    now_ = Start();
  }

  void TearDown() override {
    ::close(stderrFd_);
    std::filesystem::remove_all(root_);
  }

  // The clock refers to this fixture, so a Logger made with these options must not outlive it. The
  // backslash in the user shows up as an underscore in file names: dom_bob.
  LoggerOptions Options() {
    LoggerOptions options;
    options.directory = logs_;
    options.program = "prog";
    options.host = "host";
    options.user = "dom\\bob";
    options.pid = 4242;
    // Each reading moves the time on by step_ afterwards. With a step of one second the first
    // three readings give 05, 06 and 07; with the default of zero the time stands still until a
    // test changes now_.
    options.clock = [this] {
      const auto now = now_;
      now_ += step_;
      return now;
    };
    options.stderrFd = stderrFd_;
    return options;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string Stderr() const { return Read(root_ + "/stderr"); }

  // Names in the log directory, sorted.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(logs_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // A log file's text past its four header lines.
  static std::string Body(const std::string& text) {
    std::size_t at = 0;
    for (int i = 0; i < 4 && at != std::string::npos; ++i) {
      at = text.find('\n', at);
      if (at != std::string::npos) ++at;
    }
    return at == std::string::npos ? std::string() : text.substr(at);
  }

  // The message of every line, each checked to carry a header.
  static std::vector<std::string> Messages(const std::string& text) {
    std::vector<std::string> messages;
    for (const std::string& line : Lines(text)) {
      // The first "] " ends the header, so a message may contain the same two characters.
      const auto end = line.find("] ");
      // Severity, date, time and the padded pid take 30 bytes with their spaces, so a line with a
      // file name after them is longer.
      const bool headed =
          line.size() > 30 && std::string_view("IWEF").find(line[0]) != std::string_view::npos;
      if (!headed || end == std::string::npos) {
        // Records a failure without leaving the function; the line is skipped and is missing from
        // the result.
        ADD_FAILURE() << "not a log line: " << line.substr(0, 120);
        continue;
      }
      messages.push_back(line.substr(end + 2));
    }
    return messages;
  }

  std::string root_;
  std::string logs_;
  int stderrFd_ = -1;
  std::chrono::system_clock::time_point now_;
  std::chrono::system_clock::duration step_{};
};

}  // namespace platform::log
