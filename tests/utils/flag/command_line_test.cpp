// The process-wide set, run in a process of its own with a chosen argument
// vector (see argv_probe.cpp).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "utils/flag/flags.hpp"
#include "utils/flag/process_args.hpp"

extern char** environ;

namespace flag {
namespace {

struct ProbeRun {
  std::string out;
  std::string err;
  // Stays -1 if the pipes or the spawn fail or the child does not exit normally, so expecting 0
  // catches those cases as well.
  int status = -1;
};

// Reads until end of file, which comes only when every write end of the pipe is closed, and then
// closes fd itself. A read error also ends the text.
std::string readAll(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

ProbeRun runProbe(const std::vector<std::string>& args) {
  // The entries point into args, which outlives the spawn. argv[0] comes from the caller and need
  // not be the path of the program that is run.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Comes after the dup2 steps, so the child keeps the pipes only as descriptors 1 and 2.
  for (int fd : {out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, FLAG_ARGV_PROBE, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A write end left open here would keep readAll from ever seeing the end.
  close(out[1]);
  close(err[1]);
  ProbeRun run;
  run.out = readAll(out[0]);  // outputs are small: stderr fits its pipe meanwhile
  run.err = readAll(err[0]);
  int status = 0;
  if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  return run;
}

// Sorted by name. A default is shown only when it is not the kind's zero value, hence none for
// port 0.
constexpr char kListing[] =
    "\n-port (int)                            port to listen on\n"
    "\n-secret (string)                       a secret to hide\n"
    "\n-timeout (duration)                    dial timeout (default: \"5s\")\n"
    "\n-tls                                   use TLS\n";

TEST(CommandLine, ParsesTheProcessArguments) {
  struct Case {
    std::vector<std::string> argv;
    std::string out;
    std::string err;
  };
  const std::string usage = std::string("Usage of probe:\n") + kListing;
  // The probe goes on after help or a refused value, so it still exits with 0 and prints its
  // state. The leading newline belongs to the usage display. The refused "1H" leaves timeout at
  // 0s, not at its default of 5s. The secret variable keeps hunter2 although its seven bytes are
  // overwritten in the argument vector.
  const Case cases[] = {
      {{"/any/path/probe", "-port", "8080", "-tls", "x"},
       "name=/any/path/probe port=8080 tls=1 timeout=5s secret= unknown=x args= "
       "cmdline=/any/path/probe -port 8080 -tls x\n",
       ""},
      // Not even a program path: an empty name and nothing to parse.
      {{}, "name= port=0 tls=0 timeout=5s secret= unknown= args= cmdline=\n", ""},
      {{"probe", "-h", "-port", "1"},
       "\nname=probe port=0 tls=0 timeout=5s secret= unknown= args=-port,1 cmdline=probe -h -port "
       "1\n",
       usage},
      {{"probe", "-timeout", "1H", "-tls"},
       "\nname=probe port=0 tls=0 timeout=0s secret= unknown= args=-tls cmdline=probe -timeout "
       "1H -tls\n",
       "invalid value \"1H\" for flag -timeout: unknown unit \"H\" in duration \"1H\"\n" + usage},
      {{"probe", "-secret", "hunter2", "--", "rest"},
       "name=probe port=0 tls=0 timeout=5s secret=hunter2 unknown= args=rest cmdline=probe "
       "-secret xxxxxxx -- rest\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    const ProbeRun run = runProbe(c.argv);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(CommandLine, IsNamedAfterTheProgramPath) {
  const auto argv = ProcessArgv();
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(CommandLine().Name(), argv[0]);
  EXPECT_EQ(CommandLine().ErrorHandling(), ContinueOnError);
  EXPECT_EQ(&CommandLine(), &CommandLine());
}

}  // namespace
}  // namespace flag
