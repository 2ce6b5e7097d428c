/*
 * Forks and executes a program with its output on two pipes, and gathers what arrives in result_.
 * All reading goes through pump, which polls both pipes together, so a child that fills one is not
 * stuck while the parent waits on the other. Output is read only during the wait calls and
 * accumulates, so a predicate sees everything since the start. Wait reaps the child and clears
 * pid_, which tells the destructor that there is nothing left to kill.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace test_support {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env) {
  int out[2], err[2];
#if defined(__linux__)
  // Close-on-exec does not carry over to the copies dup2 makes, so the child keeps 1 and 2 across
  // execve but not the original pipe ends.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
#else
  // No pipe2 on macOS. A child forked before the flags are set leaks
  // nothing: every child closes its descriptors above 2 itself.
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  for (const int fd : {out[0], out[1], err[0], err[1]}) fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Counted before the fork: sysconf is not async-signal-safe.
  long openMax = sysconf(_SC_OPEN_MAX);
  if (openMax < 0 || openMax > 65536) openMax = 65536;
#endif

  // `env` is written last and so wins over the inherited value. Entries split at the first '=':
  // "A=b=c" gives A the value "b=c".
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);

  // These arrays point into argv and envStrings, which must not change before execve. They are
  // built before the fork because allocating in the child could deadlock on a lock another thread
  // held.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Nothing of the test process leaks in: a test server's listening
    // socket held by the child would outlive the server.
#if defined(__linux__)
    close_range(3, ~0U, 0);
#else
    for (int fd = 3; fd < openMax; ++fd) close(fd);
#endif
    execve(args[0], args.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  // While the parent held a write end, reading would never come to the end of the stream.
  close(out[1]);
  close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
}

ChildProcess::~ChildProcess() {
  // After Wait pid_ is -1, and kill(-1) would signal every process the user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

// Gives false only once both streams are closed. A timeout or an interrupted poll gives true, so
// callers keep their own deadline.
bool ChildProcess::pump(std::chrono::milliseconds limit) {
  pollfd fds[2];
  nfds_t n = 0;
  if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
  if (n == 0) return false;
  if (poll(fds, n, static_cast<int>(limit.count())) <= 0) return true;
  for (nfds_t i = 0; i < n; ++i) {
    // A hang-up without POLLIN is read as well: read then returns 0 and the descriptor is closed.
    if (fds[i].revents == 0) continue;
    char buf[65536];
    const ssize_t got = read(fds[i].fd, buf, sizeof buf);
    const bool isOut = fds[i].fd == outFd_;
    if (got > 0) {
      (isOut ? result_.out : result_.err).append(buf, static_cast<std::size_t>(got));
    } else {
      close(fds[i].fd);
      (isOut ? outFd_ : errFd_) = -1;
    }
  }
  return true;
}

bool ChildProcess::waitFor(const std::string& stream,
                           const std::function<bool(const std::string&)>& done,
                           std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // `stream` refers to a member of result_, so what pump appends shows up in the next check.
  while (!done(stream)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !pump(left)) return done(stream);
  }
  return true;
}

bool ChildProcess::WaitForStderr(const std::function<bool(const std::string&)>& done,
                                 std::chrono::milliseconds limit) {
  return waitFor(result_.err, done, limit);
}

bool ChildProcess::WaitForStdout(const std::function<bool(const std::string&)>& done,
                                 std::chrono::milliseconds limit) {
  return waitFor(result_.out, done, limit);
}

void ChildProcess::Signal(int sig) { kill(pid_, sig); }

Finished ChildProcess::Wait() {
  // The minute bounds one poll, not the whole wait: the loop ends when both streams do.
  while (pump(std::chrono::milliseconds(60000))) {
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  return result_;
}

Finished Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  ChildProcess child(argv, env);
  return child.Wait();
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "slp-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::List() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace test_support
