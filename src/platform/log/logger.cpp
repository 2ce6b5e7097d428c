#include "platform/log/logger.hpp"

#include <unistd.h>

#include "platform/log/environment.hpp"
#include "platform/log/file_header.hpp"
#include "platform/log/file_name.hpp"
#include "platform/log/header.hpp"
#include "platform/log/io.hpp"

namespace platform::log {
namespace {

int indexOf(Severity severity) { return static_cast<int>(severity); }

Severity severityAt(int index) { return static_cast<Severity>(index); }

}  // namespace

Logger::Logger(LoggerOptions options) : options_(std::move(options)) {}

Logger::~Logger() { Flush(); }

void Logger::Write(Severity severity, std::string_view message, const SourceLocation& where) {
  std::lock_guard lock(mu_);
  // The clock is read under the lock so that times never go back down a file.
  const Timestamp now = LocalTimestamp(options_.clock());
  const std::string line = FormatLine(
      FormatHeader(severity, now, options_.pid, where.file_name(), where.line()), message);
  // Standard error is best effort: there is nowhere to report its failure.
  WriteAll(options_.stderrFd, line);
  createMissingFiles(severity, now, line);
  for (int i = indexOf(severity); i >= 0; --i) {
    if (files_[i]) append(severityAt(i), now, line);
  }
}

void Logger::Flush() {
  std::lock_guard lock(mu_);
  flushLocked();
}

void Logger::createMissingFiles(Severity severity, const Timestamp& now, std::string_view line) {
  for (int i = indexOf(severity); i >= 0; --i) {
    if (files_[i]) continue;
    auto made = createFile(severityAt(i), now);
    // Out of descriptors: the line is on standard error already; the file
    // is tried again with the next line that needs it.
    if (made.outOfDescriptors) continue;
    if (!made.file) die(line, "log: cannot create log: " + made.err.Text());
    files_[i] = std::move(made.file);
  }
}

void Logger::append(Severity severity, const Timestamp& now, std::string_view line) {
  FilePtr& file = files_[indexOf(severity)];
  if (file->Size() + line.size() >= options_.maxFileSize) {
    if (auto err = file->WriteOut()) die({}, err.Text());
    file.reset();
    auto fresh = createFile(severity, now);
    // As in createMissingFiles: the empty slot is filled by a later line.
    if (fresh.outOfDescriptors) return;
    if (!fresh.file) die({}, "log: cannot create log: " + fresh.err.Text());
    file = std::move(fresh.file);
  }
  if (auto err = file->Append(line)) die({}, err.Text());
}

Creation Logger::createFile(Severity severity, const Timestamp& now) {
  if (options_.directory.empty()) options_.directory = TempDirectory();
  const std::string name =
      LogFileName(options_.program, options_.host, options_.user, severity, now, options_.pid);
  Creation made = LogFile::Create(options_.directory + "/" + name, options_.bufferSize);
  if (!made.file) return made;
  // Written out at once so that a file is never seen without its header.
  if (auto err = made.file->Append(LogFileHeader(now, options_.host))) return {.err = err};
  if (auto err = made.file->WriteOut()) return {.err = err};

  // The link is a convenience only; a directory that refuses it still logs.
  const std::string link = options_.directory + "/" + LinkName(options_.program, severity);
  ::unlink(link.c_str());
  [[maybe_unused]] const int ignored = ::symlink(name.c_str(), link.c_str());
  return made;
}

void Logger::flushLocked() {
  for (int i = kSeverityCount - 1; i >= 0; --i) {
    if (!files_[i]) continue;
    files_[i]->WriteOut();
    files_[i]->Sync();
  }
}

void Logger::die(std::string_view repeatedLine, std::string_view reason) {
  // The line may be on no file at all, so it is repeated on standard error to
  // sit right above the reason it went missing.
  if (!repeatedLine.empty()) WriteAll(options_.stderrFd, repeatedLine);
  std::string text = "log: exiting because of error: ";
  text += reason;
  text += '\n';
  WriteAll(options_.stderrFd, text);
  flushLocked();
  // _exit: static destructors could log and wait forever on the held lock.
  ::_exit(2);
}

}  // namespace platform::log
