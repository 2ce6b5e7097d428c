// The logger's own failures end the process with status 2; each case runs in
// a child process of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "logger_fixture.hpp"
#include "platform/log/file_header.hpp"
#include "platform/log/logger.hpp"

namespace platform::log {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::ExitedWithCode;

const platform::log::SourceLocation kHere = platform::log::SourceLocation::current();
const std::string kAt = "logger_death_test.cpp:" + std::to_string(kHere.line()) + "] ";

// From now on no file of this process may grow past `bytes`: a write beyond
// fails with EFBIG (rather than raising SIGXFSZ).
void limitFileSize(rlim_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  limit.rlim_cur = bytes;
  limit.rlim_max = bytes;
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

class LoggerDeathTest : public LoggerFixture {
 protected:
  void SetUp() override {
    LoggerFixture::SetUp();
    victim_ = root_ + "/victim";
    std::ofstream(victim_) << "precious\n";
  }

  // A link where the logger will make `name`, leading to the victim file.
  void Plant(const std::string& name) {
    std::filesystem::create_symlink(victim_, logs_ + "/" + name);
  }

  std::string victim_;
};

TEST_F(LoggerDeathTest, FileThatCannotBeCreatedRepeatsTheLineAndExits) {
  LoggerOptions options = Options();
  options.directory = root_ + "/missing";

  EXPECT_EXIT(Logger(options).Write(Severity::Warning, "lost", kHere), ExitedWithCode(2), "");

  const std::string line = "W0102 03:04:05.000006    4242 " + kAt + "lost\n";
  EXPECT_EQ(Stderr(), line + line + "log: exiting because of error: log: cannot create log: open " +
                          root_ +
                          "/missing/prog.host.dom_bob.log.WARNING.20240102-030405.4242: "
                          "No such file or directory\n");
}

TEST_F(LoggerDeathTest, LinkPlantedAtANewFileIsNotFollowed) {
  step_ = std::chrono::seconds(1);
  Plant("prog.host.dom_bob.log.FATAL.20240102-030406.4242");

  EXPECT_EXIT(
      {
        Logger logger(Options());
        logger.Write(Severity::Info, "kept", kHere);
        logger.Write(Severity::Fatal, "planted", kHere);
      },
      ExitedWithCode(2), "");

  EXPECT_EQ(Read(victim_), "precious\n");
  const std::string fatal = "F0102 03:04:06.000006    4242 " + kAt + "planted\n";
  EXPECT_THAT(Stderr(),
              EndsWith(fatal + fatal +
                       "log: exiting because of error: log: cannot create log: open " + logs_ +
                       "/prog.host.dom_bob.log.FATAL.20240102-030406.4242: Too many "
                       "levels of symbolic links\n"));
  // The files that did exist were flushed on the way out.
  EXPECT_THAT(Messages(Body(Read(logs_ + "/prog.INFO"))), ElementsAre("kept"));
}

TEST_F(LoggerDeathTest, LinkPlantedAtARotatedFileIsNotFollowed) {
  LoggerOptions options = Options();
  // Room for the header and one line, not two.
  options.maxFileSize = LogFileHeader(Timestamp{}, "host").size() + 100;
  step_ = std::chrono::seconds(1);
  Plant("prog.host.dom_bob.log.INFO.20240102-030406.4242");

  EXPECT_EXIT(
      {
        Logger logger(options);
        logger.Write(Severity::Info, "first", kHere);
        logger.Write(Severity::Info, "second", kHere);
      },
      ExitedWithCode(2), "");

  EXPECT_EQ(Read(victim_), "precious\n");
  // The line is not repeated: the reason names the file that failed.
  EXPECT_EQ(Stderr(), "I0102 03:04:05.000006    4242 " + kAt + "first\n" +
                          "I0102 03:04:06.000006    4242 " + kAt + "second\n" +
                          "log: exiting because of error: log: cannot create log: open " + logs_ +
                          "/prog.host.dom_bob.log.INFO.20240102-030406.4242: Too many levels of "
                          "symbolic links\n");
  EXPECT_THAT(Messages(Body(Read(logs_ + "/prog.host.dom_bob.log.INFO.20240102-030405.4242"))),
              ElementsAre("first"));
}

TEST_F(LoggerDeathTest, FailedWriteEndsTheProcessWithItsError) {
  // The size limit below holds for every file of the child, so standard error
  // goes to a pipe, which it does not touch.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  LoggerOptions options = Options();
  options.stderrFd = pipeFds[1];
  options.bufferSize = 1024;

  EXPECT_EXIT(
      {
        limitFileSize(2048);
        Logger logger(options);
        for (int i = 0; i < 100; ++i) {
          logger.Write(Severity::Info, std::to_string(i) + std::string(200, '.'), kHere);
        }
      },
      ExitedWithCode(2), "");

  ::close(pipeFds[1]);
  std::string err;
  char chunk[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0;) err.append(chunk, n);
  ::close(pipeFds[0]);

  const std::string reason = "log: exiting because of error: write " + logs_ +
                             "/prog.host.dom_bob.log.INFO.20240102-030405.4242: File too large\n";
  ASSERT_THAT(err, EndsWith(reason));
  // Every line once, in order, and the last one not repeated.
  const auto messages = Messages(err.substr(0, err.size() - reason.size()));
  ASSERT_GE(messages.size(), 2u);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i], std::to_string(i) + std::string(200, '.'));
  }
}

}  // namespace
}  // namespace platform::log
