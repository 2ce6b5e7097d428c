// The emulator's HTTP rules as plain functions of header texts: which
// handler a path goes to, the single-range "Range" requests it serves, and
// whether a request accepts gzip. No sockets here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace registry_emulator {

enum class Route {
  Hand,      // POST /tap/v1/hand
  Shake,     // POST /tap/v1/shake
  Status,    // GET /registry/status
  Generate,  // GET /generate/<n>
  Discard,   // POST /discard
  Blob,      // every other path: the blob store
};

// The path of a request target: everything before "?".
std::string_view PathOf(std::string_view target);

// The handler for `path`. Only the path decides; each handler checks the
// method itself, so that a wrong method gets 405 rather than a blob.
Route RouteOf(std::string_view path);

// The n of "/generate/<n>": decimal digits only, at most 2^63 - 1. Nothing
// for any other path or a malformed n.
std::optional<std::uint64_t> GenerateSize(std::string_view path);

// What a "Range" field asks of a blob of `size` bytes.
struct RangeRequest {
  enum Kind {
    Whole,          // no usable range: serve the whole blob with 200
    Part,           // serve First..Last (both included) with 206
    Unsatisfiable,  // answer 416
  };
  Kind kind = Whole;
  std::uint64_t First = 0;
  std::uint64_t Last = 0;
};

// Reads `field` (the value of "Range"; empty when absent). Served: one range
// of unit "bytes" written "a-b", "a-" or "-n" (the last n bytes), with a
// last position past the end cut to the end. A range that starts at or past
// the end, or a suffix of 0 bytes, is unsatisfiable. Anything else (several
// ranges, another unit, a malformed or reversed range) is ignored and the
// whole blob served, as HTTP allows.
RangeRequest ParseRange(std::string_view field, std::uint64_t size);

// True when the "Accept-Encoding" field `field` admits gzip: a coding
// "gzip" or "x-gzip" whose weight is not zero, or else such a "*".
bool AcceptsGzip(std::string_view field);

}  // namespace registry_emulator
