/*
 * Drives a Logger with a set clock and compares what reaches standard error with what reaches the
 * files of each severity. A line goes to standard error at once but waits in a buffer for the
 * files, so the tests call Flush before they expect all lines there. The tests cover the creation
 * and naming of files, the spread of lines over severities, buffering, rotation by size and
 * writing from several threads.
 */
#include "platform/log/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "logger_fixture.hpp"
#include "platform/log/file_header.hpp"
#include "platform/log/header.hpp"

namespace platform::log {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

// One location for all lines, so that their headers have the same length and the size sums below
// hold.
const platform::log::SourceLocation kHere = platform::log::SourceLocation::current();

// A missing path, or one that is no link, gives an empty string instead of an exception, so the
// comparison fails with a readable message.
std::string LinkTarget(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

class LoggerTest : public LoggerFixture {};

TEST_F(LoggerTest, FirstLineCreatesFilesOfItsSeverityAndBelowWithOneTimestamp) {
  const std::string info = "prog.host.dom_bob.log.INFO.20240102-030405.4242";
  // A file left by another run under the same name must be started afresh.
  std::ofstream(logs_ + "/" + info) << std::string(4096, 's') << "\n";
  // The mask can only be read by setting it, so it is cleared and put back at once, before the
  // logger creates its files.
  const mode_t mask = ::umask(0);
  ::umask(mask);

  Logger logger(Options());
  logger.Write(Severity::Error, "first", kHere);

  EXPECT_THAT(Files(), ElementsAre("prog.ERROR", "prog.INFO", "prog.WARNING",
                                   "prog.host.dom_bob.log.ERROR.20240102-030405.4242", info,
                                   "prog.host.dom_bob.log.WARNING.20240102-030405.4242"));
  for (const char* severity : {"ERROR", "WARNING", "INFO"}) {
    SCOPED_TRACE(severity);
    const std::string name =
        std::string("prog.host.dom_bob.log.") + severity + ".20240102-030405.4242";
    EXPECT_EQ(LinkTarget(logs_ + "/prog." + severity), name);

    struct stat st {};
    ASSERT_EQ(::lstat((logs_ + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    // The old content was longer than a header, so any of it left behind would add to the four
    // lines. That they are there at all before a flush shows that the header does not wait in the
    // buffer as the line does.
    const auto lines = Lines(Read(logs_ + "/" + name));
    ASSERT_THAT(lines, SizeIs(4));  // the line itself is still buffered
    EXPECT_EQ(lines[0], "Log file created at: 2024/01/02 03:04:05");
    EXPECT_EQ(lines[1], "Running on machine: host");
    EXPECT_THAT(lines[2], MatchesRegex("Binary: Built with (gcc|clang) [0-9]+\\.[0-9]+\\.[0-9]+ "
                                       "for (linux|darwin)/(amd64|arm64)"));
    EXPECT_EQ(lines[3], "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg");
  }

  // Existing files are kept; only the missing FATAL one is made, at its time.
  now_ += std::chrono::seconds(61);
  logger.Write(Severity::Info, "second", kHere);
  // Three files and a link to each; the FATAL line then adds one file and one link, making eight.
  EXPECT_THAT(Files(), SizeIs(6));
  logger.Write(Severity::Fatal, "third", kHere);
  const std::string fatal = "prog.host.dom_bob.log.FATAL.20240102-030506.4242";
  EXPECT_THAT(Files(), SizeIs(8));
  EXPECT_EQ(LinkTarget(logs_ + "/prog.FATAL"), fatal);
  EXPECT_EQ(Lines(Read(logs_ + "/" + fatal))[0], "Log file created at: 2024/01/02 03:05:06");
}

TEST_F(LoggerTest, LinesReachStderrAtOnceAndTheirOwnAndLowerFilesOnFlush) {
  Logger logger(Options());
  logger.Write(Severity::Info, "i", kHere);
  logger.Write(Severity::Warning, "w", kHere);
  logger.Write(Severity::Error, "e", kHere);
  // Write neither flushes nor ends the process for a FATAL line: the loop below still finds all
  // four files without messages.
  logger.Write(Severity::Fatal, "f", kHere);

  EXPECT_THAT(Messages(Stderr()), ElementsAre("i", "w", "e", "f"));
  for (const char* severity : {"INFO", "WARNING", "ERROR", "FATAL"}) {
    SCOPED_TRACE(severity);
    EXPECT_EQ(Body(Read(logs_ + "/prog." + severity)), "");
  }

  logger.Flush();
  const struct {
    const char* severity;
    std::vector<std::string> messages;
  } cases[] = {
      {"INFO", {"i", "w", "e", "f"}},
      {"WARNING", {"w", "e", "f"}},
      {"ERROR", {"e", "f"}},
      {"FATAL", {"f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.severity);
    EXPECT_THAT(Messages(Body(Read(logs_ + "/prog." + c.severity))), ElementsAreArray(c.messages));
  }
}

TEST_F(LoggerTest, BufferIsWrittenOutWhenALineDoesNotFitAndLargerLinesBypassIt) {
  // Each message stands for itself by its first letter and length.
  auto shapes = [this] {
    std::vector<std::string> out;
    for (const auto& m : Messages(Body(Read(logs_ + "/prog.INFO")))) {
      out.push_back(m.substr(0, 1) + std::to_string(m.size()));
    }
    return out;
  };
  // The time has a fixed width, so a header made with an empty Timestamp is as long as the real
  // ones.
  const std::size_t header =
      FormatHeader(Severity::Info, Timestamp{}, 4242, kHere.file_name(), kHere.line()).size();
  const std::size_t line = header + 100 + 1;  // a 100-byte message and its line feed
  LoggerOptions options = Options();
  options.bufferSize = 2 * line;
  Logger logger(options);
  // Takes the size of the whole line and derives the message from it. The size must be at least
  // header + 1, or the unsigned subtraction wraps around.
  auto write = [&](char letter, std::size_t lineSize) {
    logger.Write(Severity::Info, std::string(lineSize - header - 1, letter), kHere);
  };

  write('a', line);
  write('b', line);  // fills the buffer exactly
  EXPECT_THAT(shapes(), ElementsAre());
  // The buffer is full, so a and b are written out first and c then waits alone.
  write('c', line);
  EXPECT_THAT(shapes(), ElementsAre("a100", "b100"));
  write('h', 2 * line + 1);  // larger than the buffer: straight through, after c
  // The message is the line of 2 * line + 1 bytes less the header and the line feed, which leaves
  // 2 * line - header.
  const std::string h = "h" + std::to_string(2 * line - header);
  EXPECT_THAT(shapes(), ElementsAre("a100", "b100", "c100", h));
  write('e', 2 * line);  // as large as the buffer: still buffered
  EXPECT_THAT(shapes(), ElementsAre("a100", "b100", "c100", h));
  logger.Flush();
  const std::string e = "e" + std::to_string(2 * line - header - 1);
  EXPECT_THAT(shapes(), ElementsAre("a100", "b100", "c100", h, e));
}

TEST_F(LoggerTest, RotatesBeforeAFileReachesItsLimit) {
  // Lines of one length, and a limit that the tenth line would reach exactly:
  // each file must take nine.
  auto message = [](int i) { return "line " + std::to_string(1000 + i); };
  // Includes the line feed, as it counts towards the file size.
  const std::size_t lineSize =
      FormatLine(FormatHeader(Severity::Info, Timestamp{}, 4242, kHere.file_name(), kHere.line()),
                 message(0))
          .size();
  const std::uint64_t limit = LogFileHeader(Timestamp{}, "host").size() + 10 * lineSize;
  LoggerOptions options = Options();
  options.maxFileSize = limit;
  step_ = std::chrono::seconds(1);  // so that each new file gets a name of its own
  Logger logger(options);

  std::vector<std::string> sent;
  for (int i = 0; i < 30; ++i) {
    sent.push_back(message(i));
    logger.Write(Severity::Info, sent.back(), kHere);
  }
  logger.Flush();

  std::vector<std::string> files;
  // Names come sorted, and their times have a fixed width, so the files are in order of creation
  // and the last is the newest. The pattern leaves out the link prog.INFO.
  for (const auto& name : Files()) {
    if (name.find(".log.INFO.") != std::string::npos) files.push_back(name);
  }
  // Thirty lines at nine to a file make three full files and one with the last three.
  ASSERT_THAT(files, SizeIs(4));
  EXPECT_EQ(LinkTarget(logs_ + "/prog.INFO"), files.back());

  std::vector<std::string> received;
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    const std::string text = Read(logs_ + "/" + files[i]);
    EXPECT_LT(text.size(), limit);
    // The file is named and headed by the time of the line that made it.
    const int second = static_cast<int>(5 + 9 * i);
    const std::string ss = (second < 10 ? "0" : "") + std::to_string(second);
    EXPECT_EQ(files[i], "prog.host.dom_bob.log.INFO.20240102-0304" + ss + ".4242");
    EXPECT_EQ(Lines(text)[0], "Log file created at: 2024/01/02 03:04:" + ss);
    const auto messages = Messages(Body(text));
    EXPECT_THAT(messages, SizeIs(i + 1 < files.size() ? 9 : 3));
    received.insert(received.end(), messages.begin(), messages.end());
  }
  EXPECT_EQ(received, sent);
}

TEST_F(LoggerTest, ConcurrentLinesStayWholeAndInOneOrderEverywhere) {
  constexpr int kThreads = 4;
  constexpr int kLines = 250;
  // Each thread has its own letter and length, from 100 to 211 bytes, so that a line mixed from
  // two threads cannot match.
  auto payload = [](int thread) { return std::string(100 + 37 * thread, char('a' + thread)); };
  Logger logger(Options());
  {
    // The threads are joined at the end of this block, so the Flush after it comes when all lines
    // are written.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is copied because the loop goes on changing it; the rest outlives the
      // threads and is taken by reference.
      threads.emplace_back([&, t] {
        for (int n = 0; n < kLines; ++n) {
          logger.Write(Severity::Info,
                       std::to_string(t) + " " + std::to_string(n) + " " + payload(t), kHere);
        }
      });
    }
  }
  logger.Flush();

  const auto written = Messages(Stderr());
  EXPECT_EQ(Messages(Body(Read(logs_ + "/prog.INFO"))), written);
  ASSERT_THAT(written, SizeIs(kThreads * kLines));
  // The number each thread's next line must carry. Threads may interleave freely, but the lines of
  // one thread must appear in the order it wrote them, without gaps or repeats.
  std::array<int, kThreads> next{};
  for (const std::string& m : written) {
    // Reads a single digit, which is enough for fewer than ten threads; the range check must come
    // before it is used as an index.
    const int t = m[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << m;
    ASSERT_EQ(m, std::to_string(t) + " " + std::to_string(next[t]++) + " " + payload(t));
  }
}

}  // namespace
}  // namespace platform::log
