// The logger's own failures end the process with status 2, all but a
// shortage of descriptors, which the process must outlive. Each case runs in
// a child process of its own.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "logger_fixture.hpp"
#include "platform/log/file_header.hpp"
#include "platform/log/io.hpp"
#include "platform/log/logger.hpp"

namespace platform::log {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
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

// The lowest descriptor number not in use: every one below it is.
rlim_t lowestFreeDescriptor() {
  const int fd = ::open("/dev/null", O_RDONLY);
  ::close(fd);
  return static_cast<rlim_t>(fd);
}

// Lets the process hold only descriptors below `count`; those it holds
// already stay open.
void limitDescriptors(rlim_t count) {
  // UBSan checks the object of a virtual call through a pipe of its own the
  // first time it meets that object's type: let it meet the error category
  // of the logger's error texts while there is a descriptor to be had.
  [[maybe_unused]] const std::string warm = SystemErrorText("open", "", EMFILE);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = count;
  ::setrlimit(RLIMIT_NOFILE, &limit);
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

TEST_F(LoggerDeathTest, OutOfDescriptorsTheLineStaysOnStderrAndTheFileComesLater) {
  step_ = std::chrono::seconds(1);

  EXPECT_EXIT(
      {
        rlimit saved{};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        Logger logger(Options());
        logger.Write(Severity::Info, "before", kHere);
        limitDescriptors(lowestFreeDescriptor());  // no ERROR or WARNING file can be opened
        logger.Write(Severity::Error, "short", kHere);
        ::setrlimit(RLIMIT_NOFILE, &saved);
        logger.Write(Severity::Warning, "later", kHere);
        logger.Write(Severity::Error, "again", kHere);
        logger.Flush();
        ::_exit(0);
      },
      ExitedWithCode(0), "");

  // Each line once on standard error, and nothing about exiting.
  EXPECT_THAT(Messages(Stderr()), ElementsAre("before", "short", "later", "again"));
  const std::string info = "prog.host.dom_bob.log.INFO.20240102-030405.4242";
  const std::string warning = "prog.host.dom_bob.log.WARNING.20240102-030407.4242";
  const std::string error = "prog.host.dom_bob.log.ERROR.20240102-030408.4242";
  EXPECT_THAT(Files(), ElementsAre("prog.ERROR", "prog.INFO", "prog.WARNING", error, info, warning));
  const struct {
    std::string name, created;
    std::vector<std::string> messages;
  } cases[] = {
      {info, "03:04:05", {"before", "short", "later", "again"}},
      {warning, "03:04:07", {"later", "again"}},
      {error, "03:04:08", {"again"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = Read(logs_ + "/" + c.name);
    EXPECT_EQ(text.substr(0, text.find('\n')), "Log file created at: 2024/01/02 " + c.created);
    EXPECT_THAT(Messages(Body(text)), ElementsAreArray(c.messages));
  }
}

TEST_F(LoggerDeathTest, OutOfDescriptorsAtRotationTheNewFileComesLater) {
  LoggerOptions options = Options();
  // Room for the header and one line, not two.
  options.maxFileSize = LogFileHeader(Timestamp{}, "host").size() + 100;
  step_ = std::chrono::seconds(1);

  EXPECT_EXIT(
      {
        rlimit saved{};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        // The first file takes the lowest free number; with the limit there,
        // closing it at rotation frees none that may be used again.
        const rlim_t first = lowestFreeDescriptor();
        Logger logger(options);
        logger.Write(Severity::Info, "first", kHere);
        limitDescriptors(first);
        logger.Write(Severity::Info, "second", kHere);
        logger.Write(Severity::Info, "third", kHere);
        ::setrlimit(RLIMIT_NOFILE, &saved);
        logger.Write(Severity::Info, "fourth", kHere);
        logger.Flush();
        ::_exit(0);
      },
      ExitedWithCode(0), "");

  EXPECT_THAT(Messages(Stderr()), ElementsAre("first", "second", "third", "fourth"));
  const std::string old = "prog.host.dom_bob.log.INFO.20240102-030405.4242";
  const std::string fresh = "prog.host.dom_bob.log.INFO.20240102-030408.4242";
  EXPECT_THAT(Files(), ElementsAre("prog.INFO", old, fresh));
  EXPECT_EQ(std::filesystem::read_symlink(logs_ + "/prog.INFO"), fresh);
  EXPECT_THAT(Messages(Body(Read(logs_ + "/" + old))), ElementsAre("first"));
  const std::string text = Read(logs_ + "/" + fresh);
  EXPECT_EQ(text.substr(0, text.find('\n')), "Log file created at: 2024/01/02 03:04:08");
  EXPECT_THAT(Messages(Body(text)), ElementsAre("fourth"));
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
