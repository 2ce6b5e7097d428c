// One open log file with its write buffer. Not synchronised: the logger's lock
// guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"

namespace platform::log {

inline constexpr std::size_t kLogBufferSize = 256 * 1024;

class LogFile;

// What making a log file gave: the file, or the error and whether it came of
// a full descriptor table, the process's (EMFILE) or the system's (ENFILE).
// That shortage passes when descriptors are closed, so the logger goes on
// and tries again later, where any other failure is for good.
struct Creation {
  std::unique_ptr<LogFile> file{};  // empty on failure
  errors::Error err{};
  bool outOfDescriptors = false;
};

class LogFile {
 public:
  // Creates `path` anew (truncating a file of that name, never following a
  // link planted there). The error reads "open <path>: <reason>".
  static Creation Create(std::string path, std::size_t bufferSize = kLogBufferSize);

  // Closes the file; what is still buffered is dropped, so write it out first.
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Adds `text` to the file through the buffer: a buffer that cannot take it is
  // written out first, and text larger than the whole buffer bypasses it. The
  // error reads "write <path>: <reason>".
  errors::Error Append(std::string_view text);

  // Writes the buffer out. The buffer is emptied even when the write fails so
  // that a later attempt never repeats what may already have been written.
  errors::Error WriteOut();

  // Forces the file to stable storage; failure is of no consequence to callers.
  void Sync();

  // Bytes appended so far, written out or still buffered.
  std::uint64_t Size() const { return size_; }
  const std::string& Path() const { return path_; }

 private:
  LogFile(int fd, std::string path, std::size_t bufferSize);

  errors::Error writeDirect(std::string_view text);

  int fd_;
  std::string path_;
  std::size_t capacity_;
  std::string buffer_;
  std::uint64_t size_ = 0;
};

}  // namespace platform::log
