// Runs a program as a child process with its standard output and error
// captured, for tests that drive the real binary.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct Finished {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;     // the signal that ended it, 0 otherwise
  std::string out;    // standard output
  std::string err;    // standard error
};

class ChildProcess {
 public:
  // Starts `argv[0]` with `argv` (argv[0] is also the program path) and the
  // current environment with `env` added or replaced.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Reads output until `done(stderr so far)` holds, the streams close, or
  // `limit` passes; gives whether `done` held.
  bool WaitForStderr(const std::function<bool(const std::string&)>& done,
                     std::chrono::milliseconds limit);

  // The same for standard output.
  bool WaitForStdout(const std::function<bool(const std::string&)>& done,
                     std::chrono::milliseconds limit);

  void Signal(int sig);

  // Reads both streams to their end and reaps the child.
  Finished Wait();

 private:
  bool pump(std::chrono::milliseconds limit);
  bool waitFor(const std::string& stream, const std::function<bool(const std::string&)>& done,
               std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  Finished result_;
};

// Runs to the end and gives what it wrote and how it ended.
Finished Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);

// A fresh directory under the system's temporary directory, removed with
// its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Names of the entries, sorted.
  std::vector<std::string> List() const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

}  // namespace test_support
