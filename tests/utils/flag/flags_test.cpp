// Option sets: parsing, the listing, the error modes and declarations.
#include "utils/flag/flags.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace flag {
namespace {

using namespace std::chrono_literals;
using platform::errors::Error;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The set of the examples: boolean-style tls, integer port, string name.
struct Fixture {
  // Binds the set to this object's own members, so parsing writes straight into tls, port and
  // name, and messages collect in out instead of reaching standard error.
  explicit Fixture(ErrorHandling mode = ContinueOnError) : set("prog", mode) {
    set.SetOutput(&out);
    set.BoolVar(tls, "tls", false, "use TLS");
    set.IntVar(port, "port", 99, "port to listen on");
    set.StringVar(name, "name", "anon", "name to show");
  }

  // Visit reports only the options that have been set, in name order and not in the order of the
  // arguments.
  std::vector<std::string> visited() {
    std::vector<std::string> names;
    set.Visit([&](const Flag& f) { names.push_back(f.Name); });
    return names;
  }

  // The variables start with values other than the declared defaults (tls true against false, port
  // 0 against 99), so a test that finds the defaults shows that declaring an option writes them.
  bool tls = true;
  std::int64_t port = 0;
  std::string name;
  std::ostringstream out;
  // Declared last and so destroyed first, while the variables and the stream it refers to still
  // exist.
  FlagSet set;
};

// The listing is sorted by name, not by declaration. The false default of tls is a zero value and
// is left out.
constexpr char kUsage[] =
    "Usage of prog:\n"
    "\n-name (string)                         name to show (default: \"anon\")\n"
    "\n-port (int)                            port to listen on (default: \"99\")\n"
    "\n-tls                                   use TLS\n";

TEST(FlagSetParse, Table) {
  const std::string help = ErrHelp().Text();
  // The defaults describe the fixture after parsing nothing, so a row names only what its
  // arguments change.
  struct Case {
    std::vector<std::string> args{};
    std::string err{};   // empty: no error
    bool usage = false;  // the usage was shown, after the message unless help
    bool tls = false;
    std::int64_t port = 99;
    std::string name = "anon";
    // Undeclared options and loose words do not stop the parse. They are collected here, options
    // without their dashes and without any "=value" part: "-nosuch=value" leaves "nosuch".
    std::vector<std::string> unknown{};
    // What remains depends on the failure. An argument with bad syntax is kept as the first
    // remaining one, while a refused value is already consumed with its option: "-port x -tls y"
    // leaves "-tls", "y".
    std::vector<std::string> rest{};    // Args() afterwards
    std::vector<std::string> actual{};  // options recorded as set
  };
  // A boolean option takes a value only after "=", so in "-tls false" the word is unknown and tls
  // becomes true. Other kinds take the next argument whatever it looks like: "-name -port" sets
  // name to "-port". A refused integer leaves port at 0, not at 99, and the option is not recorded
  // as set.
  const Case cases[] = {
      {.args = {}},
      {.args = {"-tls", "false"}, .tls = true, .unknown = {"false"}, .actual = {"tls"}},
      {.args = {"-tls", "-tls=false"}, .tls = false, .actual = {"tls"}},
      {.args = {"-nosuch", "value"}, .unknown = {"nosuch", "value"}},
      {.args = {"-nosuch=value"}, .unknown = {"nosuch"}},
      {.args = {"--nosuch=v", "--tls"}, .tls = true, .unknown = {"nosuch"}, .actual = {"tls"}},
      {.args = {"--port=8080"}, .port = 8080, .actual = {"port"}},
      {.args = {"-port", "8080"}, .port = 8080, .actual = {"port"}},
      {.args = {"--port", "8080"}, .port = 8080, .actual = {"port"}},
      {.args = {"-port", "1", "-port", "2"}, .port = 2, .actual = {"port"}},
      {.args = {"---port=8080"},
       .err = "bad flag syntax: ---port=8080",
       .usage = true,
       .rest = {"---port=8080"}},
      {.args = {"-tls", "-=x", "-port", "1"},
       .err = "bad flag syntax: -=x",
       .usage = true,
       .tls = true,
       .rest = {"-=x", "-port", "1"},
       .actual = {"tls"}},
      {.args = {"--=x"}, .err = "bad flag syntax: --=x", .usage = true, .rest = {"--=x"}},
      {.args = {"-port", "-tls"},
       .err = "invalid value \"-tls\" for flag -port: parsing \"-tls\": invalid syntax",
       .usage = true,
       .port = 0},
      {.args = {"-port"}, .err = "flag needs an argument: -port", .usage = true},
      {.args = {"-port="},
       .err = "invalid value \"\" for flag -port: parsing \"\": invalid syntax",
       .usage = true,
       .port = 0},
      {.args = {"-port", "a\tb\""},
       .err = "invalid value \"a\\tb\\\"\" for flag -port: parsing \"a\\tb\\\"\": invalid syntax",
       .usage = true,
       .port = 0},
      {.args = {"-name="}, .name = "", .actual = {"name"}},
      {.args = {"-name=a=b"}, .name = "a=b", .actual = {"name"}},
      {.args = {"-name", "-port"}, .name = "-port", .actual = {"name"}},
      {.args = {"-", ""}, .unknown = {"-", ""}},
      {.args = {"a", "-port", "1", "b"}, .port = 1, .unknown = {"a", "b"}, .actual = {"port"}},
      {.args = {"--", "-port", "1"}, .rest = {"-port", "1"}},
      {.args = {"x", "--"}, .unknown = {"x"}},
      {.args = {"-port", "x", "-tls", "y"},
       .err = "invalid value \"x\" for flag -port: parsing \"x\": invalid syntax",
       .usage = true,
       .port = 0,
       .rest = {"-tls", "y"}},
      {.args = {"-tls=maybe"},
       .err = "invalid boolean value \"maybe\" for -tls: parsing \"maybe\": invalid syntax",
       .usage = true},
      {.args = {"-h", "-tls"}, .err = help, .usage = true, .rest = {"-tls"}},
      {.args = {"-help"}, .err = help, .usage = true},
      {.args = {"--h"}, .err = help, .usage = true},
      {.args = {"-h=1"}, .err = help, .usage = true},
      {.args = {"--help=x"}, .err = help, .usage = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A fresh set for each row, because recorded options would otherwise carry over from one parse
    // to the next.
    Fixture f;
    ::testing::internal::CaptureStdout();
    const Error err = f.set.Parse(c.args);
    const std::string stdoutText = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(static_cast<bool>(err), !c.err.empty());
    EXPECT_EQ(err.Text(), c.err);
    // Holds for failed parses too: it tells that Parse was called, not that it succeeded.
    EXPECT_TRUE(f.set.Parsed());
    EXPECT_EQ(f.tls, c.tls);
    EXPECT_EQ(f.port, c.port);
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(f.set.Unknown(), c.unknown);
    EXPECT_EQ(f.set.Args(), c.rest);
    EXPECT_EQ(f.visited(), c.actual);
    std::string wantOut;
    // Other errors put their message and a newline before the usage, while help shows the usage
    // alone.
    if (c.usage) wantOut = (c.err == help ? "" : c.err + "\n") + kUsage;
    EXPECT_EQ(f.out.str(), wantOut);
    // Showing the usage also writes one empty line to standard output, whatever stream the set was
    // given.
    EXPECT_EQ(stdoutText, c.usage ? "\n" : "");
  }
}

TEST(FlagSetParse, HelpIsTheSentinelError) {
  Fixture f;
  ::testing::internal::CaptureStdout();
  const Error err = f.set.Parse({"-h"});
  ::testing::internal::GetCapturedStdout();
  // Callers can tell help from a real failure by comparing with ErrHelp().
  EXPECT_EQ(err, ErrHelp());
  EXPECT_EQ(ErrHelp().Text(), "flag: help requested");
}

TEST(FlagSetParse, DeclaredHIsAnOrdinaryOption) {
  Fixture f;
  bool h = false;
  // Once the name is declared, "-h" sets the variable and neither the help error nor the usage
  // appears.
  f.set.BoolVar(h, "h", false, "be helpful");
  EXPECT_FALSE(f.set.Parse({"-h"}));
  EXPECT_TRUE(h);
  EXPECT_EQ(f.out.str(), "");
}

TEST(FlagSetParse, LaterParseKeepsRecordedOptionsAndResetsUnknown) {
  Fixture f;
  EXPECT_FALSE(f.set.Parse({"-port", "1", "a", "--", "b"}));
  // Unknown() and Args() describe the latest parse only, so "a" and "b" are gone. Values and the
  // record of set options add up over both calls, giving port and tls.
  EXPECT_FALSE(f.set.Parse({"-tls", "c"}));
  EXPECT_EQ(f.port, 1);
  EXPECT_THAT(f.set.Unknown(), ElementsAre("c"));
  EXPECT_THAT(f.set.Args(), IsEmpty());
  EXPECT_THAT(f.visited(), ElementsAre("port", "tls"));
  EXPECT_EQ(f.set.NFlag(), 2u);
}

// Boolean-style, and refuses every text: "true" included.
class Refusing : public Value {
 public:
  std::string String() const override { return ""; }
  Error Set(std::string_view) override { return Error::New("refused"); }
  // Makes a bare "-strict" stand alone, so the "-port" after it is left over and not tried as its
  // value.
  bool IsBoolFlag() const override { return true; }
};

TEST(FlagSetParse, BoolStyleValueRefusingTrue) {
  Fixture f;
  Refusing strict;
  f.set.Var(strict, "strict", "be strict");
  ::testing::internal::CaptureStdout();
  const Error err = f.set.Parse({"-strict", "-port", "1"});
  ::testing::internal::GetCapturedStdout();
  // The bare form has its own message. With an explicit text, as in "-tls=maybe", the error quotes
  // the value instead.
  EXPECT_EQ(err.Text(), "invalid boolean flag strict: refused");
  EXPECT_EQ(f.port, 99);
  EXPECT_THAT(f.set.Args(), ElementsAre("-port", "1"));
  EXPECT_THAT(f.out.str(), ::testing::StartsWith("invalid boolean flag strict: refused\nUsage of"));
}

TEST(FlagSetErrorHandling, ExitOnErrorEndsWithStatus2) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-port", "x"}, std::vector<std::string>{"-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // The statement runs in a child process, so its exit does not end the test program. The null
    // output sends the usage to std::cerr, where the death test looks for the pattern; text in the
    // fixture's stream would be lost with the child.
    EXPECT_EXIT(
        {
          Fixture f(ExitOnError);
          f.set.SetOutput(nullptr);
          (void)f.set.Parse(args);
        },
        ::testing::ExitedWithCode(2), "Usage of prog:");
  }
}

TEST(FlagSetErrorHandling, PanicOnErrorThrowsTheError) {
  Fixture f(PanicOnError);
  ::testing::internal::CaptureStdout();
  try {
    (void)f.set.Parse({"-port", "x", "rest"});
    // Reached only if Parse returns, which it must not do in this mode.
    ADD_FAILURE() << "no exception";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Err().Text(), "invalid value \"x\" for flag -port: parsing \"x\": invalid syntax");
    EXPECT_STREQ(p.what(), p.Err().Text().c_str());
    // The remaining arguments are recorded before the throw, so a handler can still read them.
    EXPECT_THAT(f.set.Args(), ElementsAre("rest"));
  }
  // The same set is parsed again after the exception. Help is thrown like any other error in this
  // mode.
  try {
    (void)f.set.Parse({"-h"});
    ADD_FAILURE() << "no exception";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Err(), ErrHelp());
  }
  ::testing::internal::GetCapturedStdout();
  // The 0 comes from the refused "x" of the first parse; the help request changes no option.
  EXPECT_EQ(f.port, 0);
}

TEST(FlagSetDeclare, RedefinitionWritesAndThrows) {
  struct Case {
    std::string setName;
    std::string message;
  };
  // A set without a name drops the leading name and space from the message.
  for (const Case& c :
       {Case{"prog", "prog flag redefined: port"}, Case{"", "flag redefined: port"}}) {
    SCOPED_TRACE(c.setName);
    FlagSet set(c.setName, ContinueOnError);
    std::ostringstream out;
    set.SetOutput(&out);
    std::int64_t first = 0;
    std::int64_t second = 0;
    set.IntVar(first, "port", 1, "");
    try {
      set.IntVar(second, "port", 2, "");
      ADD_FAILURE() << "no exception";
    } catch (const Panic& p) {
      EXPECT_EQ(p.what(), c.message);
    }
    // The message goes to the set's output as well as into the exception.
    EXPECT_EQ(out.str(), c.message + "\n");
    // The first declaration stays in force.
    EXPECT_FALSE(set.Set("port", "5"));
    EXPECT_EQ(first, 5);
    // The refused declaration has still written its default to second, and setting the option
    // later reaches only first.
    EXPECT_EQ(second, 2);
  }
}

TEST(FlagSetDeclare, MadeVariablesHoldDefaultsAndTakeParsedValues) {
  FlagSet set("prog", ContinueOnError);
  // These calls return pointers to variables that the set makes. The same pointers show the
  // defaults now and the parsed values after Parse, and the test does not free them.
  bool* b = set.Bool("b", true, "");
  std::int64_t* i = set.Int("i", -3, "");
  std::int64_t* i64 = set.Int64("i64", 4, "");
  std::uint64_t* u = set.Uint("u", 5, "");
  std::uint64_t* u64 = set.Uint64("u64", 6, "");
  std::string* s = set.String("s", "seven", "");
  double* f = set.Float64("f", 1e6, "");
  std::chrono::nanoseconds* d = set.Duration("d", 90s, "");

  EXPECT_TRUE(*b);
  EXPECT_EQ(*i, -3);
  EXPECT_EQ(*i64, 4);
  EXPECT_EQ(*u, 5u);
  EXPECT_EQ(*u64, 6u);
  EXPECT_EQ(*s, "seven");
  EXPECT_EQ(*f, 1e6);
  EXPECT_EQ(*d, 90s);
  std::vector<std::string> defaults;
  // DefValue is the default formatted as text, so 90s reads "1m30s" and 1e6 reads "1e+06".
  set.VisitAll([&](const Flag& fl) { defaults.push_back(fl.Name + "=" + fl.DefValue); });
  EXPECT_THAT(defaults, ElementsAre("b=true", "d=1m30s", "f=1e+06", "i=-3", "i64=4", "s=seven",
                                    "u=5", "u64=6"));

  // The prefix picks the base of an integer: 0x10 is 16, 0b11 is 3 and 0o7 is 7. The boolean needs
  // the "=" form to become false.
  EXPECT_FALSE(set.Parse({"-b=false", "-i", "0x10", "-i64=-1", "-u", "0b11", "-u64", "0o7", "-s",
                          "x", "-f", "2.5", "-d", "1ms"}));
  EXPECT_FALSE(*b);
  EXPECT_EQ(*i, 16);
  EXPECT_EQ(*i64, -1);
  EXPECT_EQ(*u, 3u);
  EXPECT_EQ(*u64, 7u);
  EXPECT_EQ(*s, "x");
  EXPECT_EQ(*f, 2.5);
  EXPECT_EQ(*d, 1ms);
  EXPECT_EQ(set.NFlag(), 8u);
}

TEST(FlagSetAccess, SetLookupAndVisitOrder) {
  Fixture f;
  EXPECT_EQ(f.set.Set("nosuch", "1").Text(), "no such flag -nosuch");
  // A refused value: the kind's own error, nothing written, not recorded.
  EXPECT_EQ(f.set.Set("port", "x").Text(), "parsing \"x\": invalid syntax");
  // The refused text still replaces the default 99 with 0, as it does in a parse.
  EXPECT_EQ(f.port, 0);
  EXPECT_EQ(f.set.NFlag(), 0u);
  EXPECT_EQ(f.out.str(), "");

  bool upper = false;
  bool underscore = false;
  f.set.BoolVar(upper, "Zed", false, "");
  f.set.BoolVar(underscore, "_x", false, "");
  // Set in an order unlike the sorted one, so the next check shows that Visit sorts. The text "1"
  // is valid for both the booleans and the integer.
  for (const char* name : {"tls", "_x", "port", "Zed"}) {
    EXPECT_FALSE(f.set.Set(name, "1")) << name;
  }
  // Names compare by character code, which puts upper case before the underscore and the
  // underscore before lower case.
  EXPECT_THAT(f.visited(), ElementsAre("Zed", "_x", "port", "tls"));
  std::vector<std::string> all;
  f.set.VisitAll([&](const Flag& fl) { all.push_back(fl.Name); });
  // VisitAll includes name, which was never set and so is absent from Visit.
  EXPECT_THAT(all, ElementsAre("Zed", "_x", "name", "port", "tls"));

  ASSERT_NE(f.set.Lookup("port"), nullptr);
  // DefValue keeps the declared default while the value's own String() follows the change to 1.
  EXPECT_EQ(f.set.Lookup("port")->DefValue, "99");
  EXPECT_EQ(f.set.Lookup("port")->Value->String(), "1");
  EXPECT_EQ(f.set.Lookup("nosuch"), nullptr);
  // Setting options directly does not count as parsing.
  EXPECT_FALSE(f.set.Parsed());
}

TEST(FlagSetAccess, ArgsOutsideTheListAreEmpty) {
  Fixture f;
  EXPECT_FALSE(f.set.Parse({"--", "a", "b"}));
  EXPECT_EQ(f.set.NArg(), 2u);
  EXPECT_EQ(f.set.Arg(0), "a");
  EXPECT_EQ(f.set.Arg(1), "b");
  // An index past the end or below zero gives an empty text and no failure, so NArg() is what
  // tells how many arguments exist.
  EXPECT_EQ(f.set.Arg(2), "");
  EXPECT_EQ(f.set.Arg(-1), "");
}

TEST(FlagSetUsage, HeaderNamesTheSetAndCallbackReplacesIt) {
  FlagSet set;  // an empty set has no Usage callback: the default is used
  std::ostringstream out;
  set.SetOutput(&out);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(set.Parse({"-h"}), ErrHelp());
  EXPECT_EQ(out.str(), "Usage:\n");

  // Init renames the existing set and switches its error mode; the next parse throws and its
  // header carries the new name.
  set.Init("tool", PanicOnError);
  EXPECT_EQ(set.Name(), "tool");
  EXPECT_EQ(set.ErrorHandling(), PanicOnError);
  out.str("");
  EXPECT_THROW((void)set.Parse({"-help"}), Panic);
  EXPECT_EQ(out.str(), "Usage of tool:\n");

  int calls = 0;
  // The callback replaces the header and the listing, but the parser still writes the error
  // message before calling it.
  set.Usage = [&] { ++calls; };
  set.Init("tool", ContinueOnError);
  out.str("");
  // The undeclared "-x=" is passed over as unknown, so the error comes from the second argument.
  EXPECT_EQ(set.Parse({"-x=", "---"}).Text(), "bad flag syntax: ---");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(out.str(), "bad flag syntax: ---\n");
  // One newline for each of the two default usages. The run with the callback adds none.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n\n");
}

TEST(FlagSetUsage, NewFlagSetShowsItsOwnUsage) {
  auto set = NewFlagSet("made", ExitOnError);
  std::ostringstream out;
  set->SetOutput(&out);
  EXPECT_EQ(&set->Output(), &out);
  // Unlike a default-constructed set, one made by NewFlagSet already has its Usage callback, which
  // can be called directly.
  ASSERT_TRUE(set->Usage);
  ::testing::internal::CaptureStdout();
  set->Usage();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n");
  EXPECT_EQ(out.str(), "Usage of made:\n");
  set->SetOutput(nullptr);
  EXPECT_EQ(&set->Output(), &std::cerr);
}

// Keeps what is written between flushes apart: one chunk per write.
class ChunkBuf : public std::stringbuf {
 public:
  std::vector<std::string> chunks;

 protected:
  // Runs on each flush: it stores the text gathered since the last one and empties the buffer. A
  // flush with nothing pending adds no chunk.
  int sync() override {
    if (!str().empty()) chunks.push_back(str());
    str("");
    return 0;
  }
};

// A kind the parser does not know.
class Custom : public Value {
 public:
  std::string String() const override { return "c0"; }
  Error Set(std::string_view) override { return {}; }
};

TEST(FlagSetPrintDefaults, Golden) {
  FlagSet set("prog", ContinueOnError);
  ChunkBuf buf;
  std::ostream out(&buf);
  set.SetOutput(&out);

  bool tls = true;
  set.BoolVar(tls, "tls", false, "use TLS");
  set.Bool("Verbose", true, "talk more");
  // This form takes ownership of the value. A kind without a name of its own is listed as
  // "(value)".
  set.Var(std::make_unique<Custom>(), "custom", "a custom value");
  set.Duration("dial-timeout", 5s, "set http dial timeout");
  // A default of "0" counts as a zero value even for a string, so the listing leaves it out.
  set.String("dir", "0", "a `directory`");
  // The line break in the usage becomes a newline, four spaces and a tab in the listing.
  set.String("host", "", "first line\nsecond line");
  set.Duration("idle", 0s, "idle time");
  // A single back quote is kept as it stands, and the quotes inside the default are not escaped.
  set.String("label", "a \"b\"", "odd `quote");
  // The left part is padded to 39 characters. This name with its kind takes 38, leaving one space;
  // the next one takes 39, so its text follows directly.
  set.Int("max-idle-conns-per-host-for-poo", 0, "one space");
  set.Int("max-idle-conns-per-host-for-pool", 0, "no space");
  // The back-quoted word replaces "(int)" on the left and loses its quotes in the text.
  set.Int("port", 8080, "listen on `port`");
  set.Float64("ratio", 1e6, "a ratio");
  set.Int64("retries", 0, "how often");
  set.Uint64("size", 0, "a size");
  set.Uint("workers", 4, "worker count");

  ::testing::internal::CaptureStdout();
  set.PrintDefaults();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n");
  const std::vector<std::string> want = {
      "\n-Verbose                               talk more (default: \"true\")\n",
      "\n-custom (value)                        a custom value (default: \"c0\")\n",
      "\n-dial-timeout (duration)               set http dial timeout (default: \"5s\")\n",
      "\n-dir directory                         a directory\n",
      "\n-host (string)                         first line\n    \tsecond line\n",
      "\n-idle (duration)                       idle time\n",
      "\n-label (string)                        odd `quote (default: \"a \"b\"\")\n",
      "\n-max-idle-conns-per-host-for-poo (int) one space\n",
      "\n-max-idle-conns-per-host-for-pool (int)no space\n",
      "\n-port port                             listen on port (default: \"8080\")\n",
      "\n-ratio (float)                         a ratio (default: \"1e+06\")\n",
      "\n-retries (int)                         how often\n",
      "\n-size (uint)                           a size\n",
      "\n-tls                                   use TLS\n",
      "\n-workers (uint)                        worker count (default: \"4\")\n",
  };
  // Comparing chunks and not one joined text also checks that each option is written whole and
  // flushed on its own.
  EXPECT_EQ(buf.chunks, want);
}

TEST(UnquoteUsage, Table) {
  bool b = false;
  std::int64_t i = 0;
  boolValue boolV(b);
  intValue intV(i);
  struct Case {
    Value* value;
    std::string usage;
    std::string wantName;
    std::string wantUsage;
  };
  // Only the first back-quoted pair is used, and an empty pair gives an empty name. Without a pair
  // the name comes from the kind: "(int)" for integers, nothing for booleans, and "(value)" when
  // the option has no value object.
  const Case cases[] = {
      {&intV, "a `file` to read", "file", "a file to read"},
      {&boolV, "a `file` to read", "file", "a file to read"},
      {&intV, "`a` and `b`", "a", "a and `b`"},
      {&intV, "empty `` word", "", "empty  word"},
      {&intV, "a lonely ` quote", "(int)", "a lonely ` quote"},
      {&boolV, "plain", "", "plain"},
      {nullptr, "plain", "(value)", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage);
    Flag f{"x", c.usage, c.value, ""};
    const auto [name, usage] = UnquoteUsage(f);
    EXPECT_EQ(name, c.wantName);
    EXPECT_EQ(usage, c.wantUsage);
  }
}

}  // namespace
}  // namespace flag
