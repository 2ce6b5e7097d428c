/*
 * Feeds JSON text piece by piece to a fresh FirstValueEnd for each case and compares the index of
 * the first piece at which Feed returns true.
 */
#include "platform/json/first_value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::json {
namespace {

TEST(FirstValueEndTest, SettlesOnceReadingOnCannotMatter) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int settledAfter;  // index of the piece that settles it; -1: none does
  } cases[] = {
      {"object in one piece, trailing text never needed", {"{\"data\":{}} and then more"}, 0},
      {"object split inside a string", {"  {\"da", "ta\":\"x}\"", "}", "ignored"}, 2},
      {"nested containers", {"[[1,2],", "{\"a\":[]}", "]"}, 2},
      {"null", {"nul", "l"}, 1},
      {"a bare number may go on", {"12", "34"}, -1},
      {"a number ended by white space", {"12 "}, 0},
      {"no JSON at all settles at once", {"<html>", "oops"}, 0},
      {"an escaped lone surrogate needs the whole text", {"{\"id\":\"\\ud800\"", "}"}, -1},
      {"white space only", {"   ", "\n"}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FirstValueEnd end;
    int settled = -1;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      // Feeding goes on after that point, and only the first true counts. In the split object the
      // second piece still leaves the value open, because its brace lies inside the string "x}";
      // piece 2 closes it.
      if (end.Feed(c.pieces[i]) && settled < 0) settled = static_cast<int>(i);
    }
    EXPECT_EQ(settled, c.settledAfter);
  }
}

}  // namespace
}  // namespace platform::json
