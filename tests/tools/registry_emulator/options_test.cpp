/*
 * Checks how the emulator's command line becomes options, and how byte sizes are read and printed.
 * Both tests walk a table of inputs, so a new rule usually needs just one more row. Nothing is
 * started and no file is opened: names such as "k.pem" are only text here.
 */
#include "registry_emulator/options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace registry_emulator {
namespace {

TEST(OptionsTest, CommandLinesAreCheckedBeforeAnythingStarts) {
  const std::vector<std::string> key = {"-key-id", "k", "-key-file", "k.pem"};
  // Puts the two required options in front, so that each row fails only for the reason it names.
  auto with = [&key](std::vector<std::string> more) {
    more.insert(more.begin(), key.begin(), key.end());
    return more;
  };
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string error;  // empty: accepted
  } cases[] = {
      {"the key alone", with({}), ""},
      {"everything",
       with({"-port", "8080", "-tls-cert", "c", "-tls-key", "k", "-client-ca", "ca", "-token-uses",
             "3", "-gzip", "-data-dir", "d", "-max-memory", "1MiB", "-quiet", "-absolute-urls"}),
       ""},
      {"no key id", {"-key-file", "k.pem"}, "-key-id is required"},
      {"no key file", {"-key-id", "k"}, "-key-file is required"},
      {"port too large", with({"-port", "65536"}), "-port must lie in 0..65535"},
      {"negative uses", with({"-token-uses", "-1"}), "-token-uses must not be negative"},
      {"certificate without key", with({"-tls-cert", "c"}), "-tls-cert and -tls-key go together"},
      {"client CA without TLS", with({"-client-ca", "ca"}), "-client-ca needs -tls-cert"},
      {"no memory", with({"-max-memory", "0"}), "-max-memory must be positive"},
      {"undeclared option", with({"-verbose"}), "unknown option or argument \"verbose\""},
      {"positional argument", with({"extra"}), "unknown option or argument \"extra\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    auto got = ParseCommandLine(c.arguments, out);
    // One comparison covers both outcomes, as an accepted command line yields an empty error text.
    EXPECT_EQ(got.Err().Text(), c.error);
  }

  std::ostringstream out;
  auto parsed =
      ParseCommandLine(with({"-port", "8080", "-token-uses", "3", "-max-memory", "2M"}), out);
  ASSERT_TRUE(parsed.Ok());
  EXPECT_EQ(parsed->options.Port, 8080);
  EXPECT_EQ(parsed->options.TokenUses, 3);
  // A bare M is a binary unit as well: "2M" is 2 << 20 = 2097152 bytes.
  EXPECT_EQ(parsed->options.MaxMemory, 2u << 20);
  EXPECT_EQ(parsed->options.KeyId, "k");
  EXPECT_FALSE(parsed->options.AbsoluteUrls);
  EXPECT_FALSE(parsed->help);
  auto absolute = ParseCommandLine(with({"-absolute-urls"}), out);
  ASSERT_TRUE(absolute.Ok());
  EXPECT_TRUE(absolute->options.AbsoluteUrls);

  // Help is accepted without the otherwise required key options, and its text goes to the stream
  // passed in.
  auto help = ParseCommandLine({"-help"}, out);
  ASSERT_TRUE(help.Ok());
  EXPECT_TRUE(help->help);
  EXPECT_NE(out.str().find("-token-uses"), std::string::npos) << out.str();
}

// Units may be written short or long and in either case, but "1MB" is refused. 17179869184 is
// 2^34, so that many GiB is 2^64 bytes, one more than 64 bits can hold; one GiB less still fits.
TEST(OptionsTest, ByteSizesTakeBinaryUnits) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"0", 0},
      {"1048576", 1048576},
      {"64K", 64 << 10},
      {"64kib", 64 << 10},
      {"256MiB", 256ull << 20},
      {"3G", 3ull << 30},
      {"17179869183GiB", 17179869183ull << 30},
      {"17179869184GiB", std::nullopt},
      {"", std::nullopt},
      {"MiB", std::nullopt},
      {"-1", std::nullopt},
      {"1.5M", std::nullopt},
      {"1 M", std::nullopt},
      {"1MB", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseByteSize(c.text);
    // Fatal, so that a wrongly refused size is not dereferenced below.
    ASSERT_EQ(got.Ok(), c.bytes.has_value());
    if (c.bytes) {
      EXPECT_EQ(*got, *c.bytes);
    }
  }
  // The largest unit that divides the size evenly is used: 3 << 30 prints as 3GiB, not 3072MiB,
  // and 1536, being one and a half KiB, stays a plain number.
  EXPECT_EQ(FormatByteSize(256ull << 20), "256MiB");
  EXPECT_EQ(FormatByteSize(1536), "1536");
  EXPECT_EQ(FormatByteSize(3ull << 30), "3GiB");
}

}  // namespace
}  // namespace registry_emulator
