/*
 * Checks the emulator's HTTP decisions as plain functions over text, with no server or socket. A
 * request target is cut to its path, which picks a route and may carry a size; a range field is
 * resolved against a body size; an encoding field gives yes or no. Each test walks a table and
 * traces the row's input, so a failed expectation tells which text caused it.
 */
#include "registry_emulator/http_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace registry_emulator {
namespace {

TEST(HttpRulesTest, PathsPickTheirHandler) {
  struct Case {
    const char* target;
    Route route;
    // Empty for other routes and also for a generate path whose size is refused, where the route
    // stays Generate. The largest size taken is 2^63 - 1, although one more would still fit the
    // type.
    std::optional<std::uint64_t> generate;
  } cases[] = {
      {"/tap/v1/hand", Route::Hand, std::nullopt},
      {"/tap/v1/shake?x=1", Route::Shake, std::nullopt},
      {"/registry/status", Route::Status, std::nullopt},
      {"/registry/status/", Route::Blob, std::nullopt},
      {"/discard", Route::Discard, std::nullopt},
      {"/generate/1048576", Route::Generate, 1048576},
      {"/generate/0?seed=1", Route::Generate, 0},
      {"/generate/9223372036854775807", Route::Generate, 9223372036854775807ull},
      {"/generate/9223372036854775808", Route::Generate, std::nullopt},
      {"/generate/-1", Route::Generate, std::nullopt},
      {"/generate/1k", Route::Generate, std::nullopt},
      {"/generate/", Route::Generate, std::nullopt},
      {"/v2/library/blobs/sha256:ab", Route::Blob, std::nullopt},
      {"/tap/v1/hand/", Route::Blob, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string_view path = PathOf(c.target);
    EXPECT_EQ(RouteOf(path), c.route);
    EXPECT_EQ(GenerateSize(path), c.generate);
  }
}

TEST(HttpRulesTest, OneByteRangeIsServed) {
  using K = RangeRequest::Kind;
  struct Case {
    const char* field;
    std::uint64_t size;
    K kind;
    // Both ends are inclusive and are cut to the body: of 100 bytes, 90-200 gives 90..99, and the
    // suffix -10 starts at 100 - 10 = 90.
    std::uint64_t first = 0, last = 0;
  } cases[] = {
      {"", 100, K::Whole},
      {"bytes=0-9", 100, K::Part, 0, 9},
      {" BYTES=10-19 ", 100, K::Part, 10, 19},
      {"bytes = 10-19", 100, K::Whole},
      {"bytes=90-200", 100, K::Part, 90, 99},
      {"bytes=95-", 100, K::Part, 95, 99},
      {"bytes=-10", 100, K::Part, 90, 99},
      {"bytes=-500", 100, K::Part, 0, 99},
      {"bytes=99-99", 100, K::Part, 99, 99},
      {"bytes=100-", 100, K::Unsatisfiable},
      {"bytes=100-200", 100, K::Unsatisfiable},
      {"bytes=-0", 100, K::Unsatisfiable},
      {"bytes=0-", 0, K::Unsatisfiable},
      {"bytes=-5", 0, K::Unsatisfiable},
      {"bytes=0-1,5-6", 100, K::Whole},
      {"bytes=20-10", 100, K::Whole},
      {"bytes=a-b", 100, K::Whole},
      {"bytes=-", 100, K::Whole},
      {"bytes=+1-2", 100, K::Whole},
      {"items=0-9", 100, K::Whole},
      {"bytes 0-9", 100, K::Whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " of " + std::to_string(c.size));
    // A field that is malformed, lists several ranges or uses another unit gives Whole; a
    // well-formed one that selects no byte gives Unsatisfiable.
    const RangeRequest got = ParseRange(c.field, c.size);
    EXPECT_EQ(got.kind, c.kind);
    if (c.kind == K::Part) {
      EXPECT_EQ(got.First, c.first);
      EXPECT_EQ(got.Last, c.last);
    }
  }
}

TEST(HttpRulesTest, GzipIsAcceptedUnlessWeighedZero) {
  struct Case {
    const char* field;
    bool accepted;
  } cases[] = {
      {"gzip", true},
      {"deflate, GZIP;q=0.5", true},
      {"x-gzip", true},
      {"*", true},
      {"", false},
      {"identity", false},
      {"gzipped", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.001", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},
      {"*, gzip;q=0", false},
      {"identity;q=0, *;q=1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // An entry naming gzip outranks "*" in either order, so "*, gzip;q=0" is refused.
    EXPECT_EQ(AcceptsGzip(c.field), c.accepted);
  }
}

}  // namespace
}  // namespace registry_emulator
