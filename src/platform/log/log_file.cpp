/*
 * Text collects in a memory buffer that goes to the descriptor when the next append would overflow
 * it or when WriteOut is called. Sync reaches only bytes already written out, so WriteOut has to
 * come before it.
 */
#include "platform/log/log_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/log/io.hpp"

namespace platform::log {

Creation LogFile::Create(std::string path, std::size_t bufferSize) {
  // O_NOFOLLOW: the directory is usually world-writable /tmp, where anyone may
  // plant a link at a predictable name to make us truncate their target.
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Saved at once, since building the error text could change errno.
    const int errnum = errno;
    return {.err = errors::New(SystemErrorText("open", path, errnum)),
            .outOfDescriptors = errnum == EMFILE || errnum == ENFILE};
  }
  return {.file = std::unique_ptr<LogFile>(new LogFile(fd, std::move(path), bufferSize))};
}

LogFile::LogFile(int fd, std::string path, std::size_t bufferSize)
    : fd_(fd), path_(std::move(path)), capacity_(bufferSize) {
  buffer_.reserve(capacity_);
}

LogFile::~LogFile() { ::close(fd_); }

errors::Error LogFile::Append(std::string_view text) {
  // With a capacity of 100 and 80 bytes buffered, 20 more fit exactly, while 21 first force the 80
  // out.
  if (buffer_.size() + text.size() > capacity_) {
    if (auto err = WriteOut()) return err;
  }
  // Text this large has always emptied the buffer above, so writing it directly keeps the bytes in
  // order.
  if (text.size() > capacity_) {
    if (auto err = writeDirect(text)) return err;
  } else {
    buffer_ += text;
  }
  size_ += text.size();
  return {};
}

errors::Error LogFile::WriteOut() {
  if (buffer_.empty()) return {};
  auto err = writeDirect(buffer_);
  buffer_.clear();
  return err;
}

void LogFile::Sync() { ::fsync(fd_); }

errors::Error LogFile::writeDirect(std::string_view text) {
  if (const int errnum = WriteAll(fd_, text); errnum != 0) {
    return errors::New(SystemErrorText("write", path_, errnum));
  }
  return {};
}

}  // namespace platform::log
