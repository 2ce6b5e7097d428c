// The logging engine: formats lines, writes each to standard error at once and
// fans it out, buffered, to the log files of its severity and every lower one.
// It holds no process-wide state, so several can live side by side (tests);
// the process-wide one is made in log.cpp.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/log/log.hpp"
#include "platform/log/log_file.hpp"
#include "platform/log/severity.hpp"
#include "platform/log/source_location.hpp"
#include "platform/log/timestamp.hpp"

namespace platform::log {

// A log file is replaced before it would reach this many bytes.
inline constexpr std::uint64_t kMaxLogFileSize = 1'887'436'800;

struct LoggerOptions {
  // Where log files go; empty means $TMPDIR, or /tmp when that is empty or
  // unset, read when the first file is made.
  std::string directory;
  std::string program;  // base name the program was started by
  std::string host;     // up to the first "."
  std::string user;
  int pid = 0;
  std::uint64_t maxFileSize = kMaxLogFileSize;
  std::size_t bufferSize = kLogBufferSize;  // per file
  std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;
  int stderrFd = 2;
};

class Logger {
 public:
  explicit Logger(LoggerOptions options);
  // Writes the buffers out and closes the files.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one line. When a log file cannot be made or written, reports that on
  // standard error, flushes the other files and ends the process with status 2:
  // a logger that silently loses lines is worse than none. A file that cannot
  // be made for want of descriptors is the exception: that passes, and a
  // server that is out of them must live to see it pass. The line then stays
  // on standard error and in the files that exist, and a later line of that
  // severity or a higher one makes the file.
  void Write(Severity severity, std::string_view message, const SourceLocation& where);

  // Writes every buffer out and syncs every file, FATAL down to INFO.
  // Errors are ignored.
  void Flush();

 private:
  using FilePtr = std::unique_ptr<LogFile>;

  void createMissingFiles(Severity severity, const Timestamp& now, std::string_view line);
  void append(Severity severity, const Timestamp& now, std::string_view line);
  Creation createFile(Severity severity, const Timestamp& now);
  void flushLocked();
  [[noreturn]] void die(std::string_view repeatedLine, std::string_view reason);

  LoggerOptions options_;
  std::mutex mu_;
  std::array<FilePtr, kSeverityCount> files_;  // by severity; empty until first needed
};

}  // namespace platform::log
