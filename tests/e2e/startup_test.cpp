// Start-up of the real binary: option parsing, validation order, the log
// lines on standard error and the log files in $TMPDIR.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace {

using test_support::Finished;
using test_support::TempDir;

// SLP_BINARY has to be defined by the build as the path of the program under test. The same text
// goes in as the first argument, so it also appears in the "Usage of ..." heading the tests
// expect.
const std::string kBinary = SLP_BINARY;

// The documented header: severity, mmdd hh:mm:ss.uuuuuu, pid in 7, file:line.
std::string errorLine(const std::string& message) {
  // The message is pasted in as a pattern, so literal text with characters such as `.` or `[` must
  // be escaped by the caller. Since `.` does not match a line feed and every result ends in one,
  // results can be joined with + to describe an exact sequence of lines.
  return "E\\d{4} \\d{2}:\\d{2}:\\d{2}\\.\\d{6} [ \\d]{7} slp_main\\.cpp:\\d+\\] " + message + "\n";
}

std::string escapeRegex(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  // `$&` stands for the matched character, so each special character comes back with a backslash
  // in front: `a.b(` becomes `a\.b\(`.
  return std::regex_replace(text, special, R"(\$&)");
}

// Compared byte for byte, column padding included, so a change to an option's help text in the
// program needs the same change here. Each entry begins with its own line feed, which leaves an
// empty line between options.
const char kUsage[] =
    "\n-api-key-file (string)                 API Key file path. Has precedence over "
    "api-key-string\n"
    "\n-api-key-id (string)                   API Key ID\n"
    "\n-api-key-string (string)               API Key string\n"
    "\n-cacert (string)                       CA cert to use for client authentication\n"
    "\n-cert (string)                         Client cert to use for internal communication\n"
    "\n-cert-key (string)                     Client key to use for internal communication\n"
    "\n-dial-timeout (duration)               set http dial timeout (default: \"5s\")\n"
    "\n-max-idle-connection-per-host (int)    set mac idle connections per host (default: "
    "\"50\")\n"
    "\n-port (int)                            Requested proxy port\n"
    "\n-registry-addr (string)                Registry Address. Format: "
    "http[s]://<HOST>:<PORT>\n"
    "\n-request-timeout (duration)            set http request timeout (default: \"15s\")\n"
    "\n-skip-tls-verification                 Don't verify ssl certificates (for self signed "
    "certs)\n"
    "\n-tls                                   use secure connection\n"
    "\n-tls-handshake-timeout (duration)      set tls handshake timeout (default: \"5s\")\n";

// The fixture is built anew for each test, so the log directory starts empty and one test's files
// cannot disturb another's count.
class StartupTest : public ::testing::Test {
 protected:
  // Takes the arguments by value because the program path is inserted in front of them. TMPDIR
  // points into the fixture's directory, which is where the log files are then looked for.
  Finished run(std::vector<std::string> args) {
    args.insert(args.begin(), kBinary);
    return test_support::Run(args, {{"TMPDIR", tmp.path()}});
  }
  TempDir tmp;
};

// The first cases go one step further each: no address, an address that does not parse, no key id,
// no key. The later ones have all of these and fail on the key file or the CA file instead.
TEST_F(StartupTest, ValidationStopsAtTheFirstFailingStep) {
  struct Case {
    std::vector<std::string> args;
    std::string expectedStderr;  // a regular expression for the whole of it
  } cases[] = {
      {{}, errorLine("Registry address missing")},
      {{"-registry-addr", "http://a b"},
       errorLine(escapeRegex("could not convert incoming regsitry address to url: ")) +
           errorLine("parse \"http://a b\": .+")},
      {{"-registry-addr", "http://127.0.0.1:1"}, errorLine("api key id missing")},
      {{"-registry-addr", "http://127.0.0.1:1", "-api-key-id", "id"},
       errorLine("api key string or file expected")},
      // A key file takes precedence over a key string, also when it fails.
      {{"-registry-addr", "http://127.0.0.1:1", "-api-key-id", "id", "-api-key-string", "a2V5",
        "-api-key-file", "/nonexistent/key.pem"},
       errorLine("issue parsing api key file: ") +
           errorLine("open /nonexistent/key\\.pem: no such file or directory")},
      {{"-registry-addr", "http://127.0.0.1:1", "-api-key-id", "id", "-api-key-string", "a2V5",
        "-cacert", "/nonexistent/ca.pem", "-skip-tls-verification"},
       errorLine("Could not build tls configuration:") +
           errorLine("open /nonexistent/ca\\.pem: no such file or directory")},
      // Unknown options and positional arguments are accepted silently.
      {{"-nosuch", "value", "positional", "-api-key-id", "id"},
       errorLine("Registry address missing")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Finished f = run(c.args);
    EXPECT_EQ(f.exitCode, 1);
    // regex_match has to cover the whole output, so a further line logged by a later validation
    // step fails the case. That is how stopping at the first failure is checked.
    EXPECT_TRUE(std::regex_match(f.err, std::regex(c.expectedStderr))) << f.err;
    EXPECT_EQ(f.out, "");
  }
}

TEST_F(StartupTest, HelpPrintsTheListingAndStartUpGoesOn) {
  // The position of -h matters. Had parsing gone on past it, the address would be set and the
  // complaint would be about the missing key, not the missing address.
  const Finished f = run({"-api-key-id", "id", "-h", "-registry-addr", "http://x"});
  EXPECT_EQ(f.exitCode, 1);
  // The listing goes to standard error, its final empty line to standard
  // output; -registry-addr after -h is never read.
  const std::string listing = "Usage of " + kBinary + ":\n" + kUsage;
  // This must be an ASSERT: with shorter output, the substr call that skips the listing would
  // throw instead of reporting a failure.
  ASSERT_GE(f.err.size(), listing.size());
  EXPECT_EQ(f.err.substr(0, listing.size()), listing);
  EXPECT_TRUE(std::regex_match(f.err.substr(listing.size()),
                               std::regex(errorLine("Registry address missing"))));
  EXPECT_EQ(f.out, "\n");
}

TEST_F(StartupTest, BadValueStopsParsingButNotStartUp) {
  // The bad value comes first, so the address and key id after it stay unread. Start-up then fails
  // on the missing address although one was typed.
  const Finished f = run({"-port", "abc", "-registry-addr", "http://x", "-api-key-id", "id"});
  EXPECT_EQ(f.exitCode, 1);
  // rfind with position 0 can match only at the very start, which makes it a prefix test. The
  // reason after the colon is left open.
  EXPECT_EQ(f.err.rfind("invalid value \"abc\" for flag -port: ", 0), 0u) << f.err;
  EXPECT_NE(f.err.find("Usage of " + kBinary + ":\n" + kUsage), std::string::npos);
  // A search is used here because the invalid-value message and the listing come before the error
  // line.
  EXPECT_TRUE(std::regex_search(f.err, std::regex(errorLine("Registry address missing") + "$")));
}

TEST_F(StartupTest, FirstErrorCreatesErrorWarningAndInfoFilesWithLinks) {
  const Finished f = run({});
  ASSERT_EQ(f.exitCode, 1);

  std::vector<std::string> links, files;
  // Log files have ".log." in their names and links do not, so slp.ERROR lands in links. The
  // comparison below depends on order and needs List() to return the names sorted.
  for (const auto& name : tmp.List()) {
    (name.find(".log.") == std::string::npos ? links : files).push_back(name);
  }
  EXPECT_EQ(links, (std::vector<std::string>{"slp.ERROR", "slp.INFO", "slp.WARNING"}));
  ASSERT_EQ(files.size(), 3u) << ::testing::PrintToString(files);

  // slp.<host>.<user>.log.<SEVERITY>.<yyyymmdd-hhmmss>.<pid>, one timestamp.
  const std::regex fileName(R"(slp\.[^.]+\.[^.]+\.log\.(ERROR|INFO|WARNING)\.(\d{8}-\d{6})\.(\d+))");
  std::set<std::string> stamps;
  for (const auto& file : files) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(file, m, fileName)) << file;
    // Time and pid are joined into one key. Three files from the same process and the same moment
    // collapse into a single set entry, which the size check after the loop relies on.
    stamps.insert(m[2].str() + "." + m[3].str());
    const std::string content = test_support::ReadFile(tmp.path() + "/" + file);
    // The same content is expected in all three files: an error is also written to the WARNING and
    // INFO logs, and each file has its own header.
    EXPECT_TRUE(std::regex_match(
        content, std::regex("Log file created at: \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\n"
                            "Running on machine: [^\n]+\n"
                            "Binary: Built with [^\n]+\n"
                            "Log line format: \\[IWEF\\]mmdd hh:mm:ss\\.uuuuuu threadid "
                            "file:line\\] msg\n" +
                            errorLine("Registry address missing"))))
        << content;
  }
  EXPECT_EQ(stamps.size(), 1u);
  for (const auto& link : links) {
    // read_symlink returns the stored text without resolving it. A target without a slash is
    // relative to the link's own directory, so the links still work if the directory is moved.
    const std::string target =
        std::filesystem::read_symlink(tmp.path() + "/" + link).string();
    EXPECT_EQ(target.find('/'), std::string::npos) << target;
    EXPECT_NE(std::find(files.begin(), files.end(), target), files.end()) << target;
  }
}

}  // namespace
