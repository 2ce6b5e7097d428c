#include "platform/http/header.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace platform::http {
namespace {

TEST(CanonicalHeaderKeyTest, Forms) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"}, {"CONTENT-TYPE", "Content-Type"}, {"x-API-key", "X-Api-Key"},
      {"www-authenticate", "Www-Authenticate"}, {"a", "A"}, {"-x-", "-X-"}, {"", ""},
      // Not a token: left alone, so it never merges with a valid name.
      {"bad name", "bad name"}, {"colon:x", "colon:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  }
}

TEST(HeaderRulesTest, BlanksAndExpectations) {
  EXPECT_EQ(TrimBlanks(" \t a b\t "), "a b");
  EXPECT_EQ(TrimBlanks("\r\n"), "\r\n");  // only spaces and tabs are blanks
  EXPECT_EQ(TrimBlanks("  "), "");
  EXPECT_TRUE(ExpectsContinue("100-Continue"));
  EXPECT_FALSE(ExpectsContinue(" 100-continue"));
  EXPECT_FALSE(ExpectsContinue("100-continue, x"));
}

TEST(HeaderRulesTest, DeclaredLengthIsTheFirstContentLength) {
  Header header;
  EXPECT_EQ(DeclaredLength(header), -1);
  header.Add("content-length", " 12 ");
  header.Add("Content-Length", "99");
  EXPECT_EQ(DeclaredLength(header), 12);
  header.Set("Content-Length", "12, 12");
  EXPECT_EQ(DeclaredLength(header), -1);
}

TEST(HeaderTest, NamesMatchWhateverTheirCase) {
  Header h;
  h.Add("accept", "a");
  h.Add("ACCEPT", "b");
  h.Set("X-Token", "t");
  EXPECT_EQ(h.Values("Accept"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.Get("aCcEpT"), "a");
  EXPECT_TRUE(h.Has("x-token"));
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_TRUE(h.Values("missing").empty());
  h.Set("accept", "c");
  EXPECT_EQ(h.Values("Accept"), (std::vector<std::string>{"c"}));
  h.Del("ACCEPT");
  EXPECT_FALSE(h.Has("Accept"));
  h.SetValues("X-Token", {});
  EXPECT_TRUE(h.Empty());

  // A name holding a byte no name may hold is kept as given, and only that
  // text finds it; in a short head and in one too long to scan.
  for (const int others : {0, 40}) {
    SCOPED_TRACE(others);
    Header odd;
    for (int i = 0; i < others; ++i) odd.Add("x-" + std::to_string(i), std::to_string(i));
    odd.Set("Bad Name", "x");
    odd.Add("content-type", "t");
    EXPECT_EQ(odd.Get("Bad Name"), "x");
    EXPECT_FALSE(odd.Has("bad name"));
    EXPECT_FALSE(odd.Has("BAD NAME"));
    EXPECT_EQ(odd.Get("CONTENT-TYPE"), "t");
    EXPECT_EQ(odd.Get("content-Type"), "t");
    if (others > 0) {
      EXPECT_EQ(odd.Get("X-7"), "7");
    }
  }
}

TEST(HeaderTest, IteratesCanonicalNamesInSortedOrder) {
  Header h;
  h.Add("zeta", "1");
  h.Add("alpha", "2");
  h.Add("Mid-Name", "3");
  std::vector<std::string> names;
  for (const auto& [name, values] : h) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Mid-Name", "Zeta"}));
}

// A parser appends in wire order and orders once; the result must be the
// header that adding each field in turn makes.
TEST(HeaderTest, AppendedFieldsOrderAsIfAddedOneByOne) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Fields cases[] = {
      {},
      {{"only", "1"}},
      {{"a", "1"}, {"b", "2"}, {"c", "3"}},
      {{"server", "s"}, {"date", "d"}, {"content-type", "t"}, {"content-length", "5"},
       {"set-cookie", "x=1"}, {"etag", "e"}, {"SET-COOKIE", "y=2"}, {"accept-ranges", "bytes"}},
      {{"via", "1"}, {"Via", "2"}, {"VIA", "3"}},
      {{"z", "1"}, {"y", "2"}, {"x", "3"}, {"z", "4"}, {"w", "5"}, {"y", "6"}},
      {{"bad name", "1"}, {"Bad-Name", "2"}, {"bad-name", "3"}},
      // Names alike in their first eight bytes, or ending within them.
      {{"content-type", "t"}, {"content-length", "1"}, {"content", "c"}, {"content-", "d"},
       {"content-encoding", "e"}, {"x-abcdefgh-2", "2"}, {"x-abcdefgh-1", "1"},
       {"x-abcdefgh-1", "3"}, {"x", "x"}},
  };
  for (const auto& fields : cases) {
    Header appended, added;
    for (const auto& [name, value] : fields) {
      appended.Append(name, value);
      added.Add(name, value);
    }
    appended.OrderAppended();
    EXPECT_EQ(appended, added) << fields.size() << " fields";
  }
  // Enough fields to outgrow the inline index, in reverse order.
  Header appended, added;
  for (int i = 99; i >= 0; --i) {
    appended.Append("x-" + std::to_string(i % 40), std::to_string(i));
    added.Add("x-" + std::to_string(i % 40), std::to_string(i));
  }
  appended.OrderAppended();
  EXPECT_EQ(appended, added);
}

// Fields of finished headers lend their storage to later ones on the
// thread: nothing of the earlier name or values may show through.
TEST(HeaderTest, FieldsMadeAfterEarlierHeadersEndHoldOnlyTheirOwnText) {
  const std::string longValue(200, 'v');
  {
    Header earlier;
    earlier.AppendCanonical("X-A-Rather-Long-Field-Name", longValue);
    earlier.Append("x-another-long-field-name", longValue + "2");
    earlier.Set("Authorization", "Bearer " + longValue);
    earlier.AppendCanonical("Date", "Fri, 18 Dec 2026 13:00:00 GMT");
    earlier.OrderAppended();
  }
  Header later;
  later.AppendCanonical("Etag", "e");
  later.Append("via", "");
  later.OrderAppended();
  later.Add("Accept", "a");
  later.Add("Accept", "b");
  later.Set("X", "y");
  EXPECT_EQ(later.Release(),
            (Header::Map{{"Accept", {"a", "b"}}, {"Etag", {"e"}}, {"Via", {""}}, {"X", {"y"}}}));
}

// Writers skip the check of values a parser gave; whatever code changes
// after must be checked again, also in storage an earlier header left.
TEST(HeaderTest, OnlyUnchangedParsedValuesStayChecked) {
  const std::string longValue(100, 'v');
  {
    Header earlier;
    earlier.Append("x-long", longValue);
    earlier.OrderAppended();
  }
  Header h;
  h.Append("x-parsed", "a");
  h.AppendCanonical("Via", "1");
  h.AppendCanonical("Via", "2");
  h.Append("x-set", "b");
  h.Append("x-added", "c");
  h.Append("x bad", "e");
  h.OrderAppended();
  // The mark vouches for the name: values copied under another name keep
  // it only when that name is valid.
  h.SetValues("X-Copy", h.Values("X-Parsed"));
  h.SetValues("x copy", h.Values("X-Parsed"));
  // A value its caller vouches for, likewise.
  h.SetChecked("x-vouched", "v");
  h.SetChecked("x vouched", "v");
  h.Set("X-Set", "b\r\nInjected: 1");
  h.Add("X-Added", "d\r\n");
  h.Set("X-Long", longValue + "\n");
  struct Case {
    const char* name;
    bool checked;
  };
  Header moved;
  moved.TakeAll(h);
  for (const Case& c :
       {Case{"X-Parsed", true}, Case{"Via", true}, Case{"X-Set", false}, Case{"X-Added", false},
        Case{"X-Long", false}, Case{"x bad", false}, Case{"X-Copy", true}, Case{"x copy", false},
        Case{"X-Vouched", true}, Case{"x vouched", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(moved.Values(c.name).Checked(), c.checked);
  }
}

TEST(HeaderTest, ReleaseHandsOverEveryValueAndEmpties) {
  Header h;
  h.Add("via", "a");
  h.Add("Via", "b");
  h.Add("x-one", "1");
  const Header::Map taken = h.Release();
  EXPECT_EQ(taken, (Header::Map{{"Via", {"a", "b"}}, {"X-One", {"1"}}}));
  EXPECT_TRUE(h.Empty());
  EXPECT_FALSE(h.Has("Via"));
}

TEST(HeaderTest, TakeAllReplacesSharedNamesAndKeepsTheRest) {
  Header local;
  local.Add("Content-Type", "text/plain");
  local.Add("X-Local", "kept");
  Header remote;
  remote.Add("content-type", "application/json");
  remote.Add("Set-Cookie", "a=1");
  remote.Add("Set-Cookie", "b=2");
  // A name without values must not turn up in the header that takes it over.
  remote.SetValues("X-Empty", {});
  // The shared Content-Type is replaced, not extended, although the two sides spelled it
  // differently; both Set-Cookie values move across.
  local.TakeAll(remote);
  EXPECT_EQ(local.Release(), (Header::Map{{"Content-Type", {"application/json"}},
                                          {"Set-Cookie", {"a=1", "b=2"}},
                                          {"X-Local", {"kept"}}}));
  EXPECT_TRUE(remote.Empty());
}

TEST(HeaderTest, ConnectionTokensMatchWholeItemsOnly) {
  // Items are split at commas, trimmed of spaces and tabs, and compared without regard to case. A
  // search for the substring would wrongly accept "closed" and "x-close-after".
  const struct {
    std::string_view value;
    bool close;
  } cases[] = {
      {"close", true},         {"Keep-Alive, CLOSE", true}, {" upgrade ,\tclose ", true},
      {"closed", false},       {"x-close-after", false},    {"keep-alive", false},
      {"", false},             {",,", false},
  };
  for (const auto& c : cases) {
    Header h;
    h.Add("Connection", std::string(c.value));
    EXPECT_EQ(h.HasToken("connection", "close"), c.close) << c.value;
  }
  // A token counts on whichever line of the field it stands, not just the first.
  Header twoLines;
  twoLines.Add("Connection", "keep-alive");
  twoLines.Add("Connection", "close");
  EXPECT_TRUE(twoLines.HasToken("Connection", "close"));
}

TEST(HeaderTest, ContentLengthIsPlainDecimal) {
  // Failure is -1, which no valid length can be. Blanks around the number are allowed but not
  // inside it, and one more than INT64_MAX is refused instead of wrapping round.
  const struct {
    std::string_view text;
    std::int64_t length;
  } cases[] = {
      {"0", 0},   {"1048576", 1048576}, {" 42\t", 42}, {"9223372036854775807", INT64_MAX},
      {"", -1},   {"-1", -1},           {"+5", -1},    {"5 5", -1},
      {"0x10", -1}, {"9223372036854775808", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseContentLength(c.text), c.length) << c.text;
}

}  // namespace
}  // namespace platform::http
