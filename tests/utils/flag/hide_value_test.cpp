/*
 * Runs HideArgumentValue on sample command lines and compares all their arguments afterwards, so
 * both a missing mask and a wrongly masked neighbour fail the test.
 */
#include "utils/flag/hide_value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace flag {
namespace {

TEST(HideArgumentValueTest, MasksEveryFormOfTheOption) {
  struct Case {
    // The mask keeps the length: the eight characters of c2VjcmV0 become eight asterisks, and an
    // empty value stays empty.
    std::vector<std::string> args, want;
  } cases[] = {
      {{"slp", "-api-key-string", "c2VjcmV0", "-port", "1"},
       {"slp", "-api-key-string", "********", "-port", "1"}},
      {{"slp", "--api-key-string=abc", "-api-key-string=", "-x"},
       {"slp", "--api-key-string=***", "-api-key-string=", "-x"}},
      // The value is taken whatever it looks like, as the parser takes it.
      {{"slp", "-api-key-string", "-abc"}, {"slp", "-api-key-string", "****"}},
      {{"slp", "-api-key-string"}, {"slp", "-api-key-string"}},
      // Other options, look-alikes and everything after "--" stay.
      {{"slp", "-api-key-string-x=ab", "-api-key-id", "id", "--", "-api-key-string", "v"},
       {"slp", "-api-key-string-x=ab", "-api-key-id", "id", "--", "-api-key-string", "v"}},
      {{"-api-key-string=program-path-is-not-an-option"},
       {"-api-key-string=program-path-is-not-an-option"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The pointers lead into the strings of c.args, so masking in place changes c.args itself,
    // which is then compared.
    std::vector<char*> argv;
    for (auto& a : c.args) argv.push_back(a.data());
    HideArgumentValue(argv, "api-key-string");
    EXPECT_EQ(c.args, c.want);
  }
}

}  // namespace
}  // namespace flag
