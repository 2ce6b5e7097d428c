/*
 * Pure functions over header and path text that decide how a request is served. A target is cut to
 * its path by PathOf, RouteOf picks the handler from that, and GenerateSize reads the number out
 * of a generate path. ParseRange and AcceptsGzip interpret two header fields. Malformed input is
 * never an exception: it yields nullopt, a default RangeRequest or false. Nothing here holds
 * state, and the views returned point into the caller's text, which must outlive them.
 */
#include "registry_emulator/http_rules.hpp"

#include <boost/beast/core/string.hpp>
#include <charconv>
#include <limits>

namespace registry_emulator {
namespace {

constexpr std::string_view kGenerate = "/generate/";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A non-empty run of decimal digits up to 2^63 - 1, and nothing else.
std::optional<std::uint64_t> decimal(std::string_view s) {
  // The emptiness test must come first, since front() needs a character.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Stopping early means trailing text, as in "12a". The upper bound needs its own test because
  // 2^63 still fits the unsigned type and from_chars accepts it.
  if (ec != std::errc() || end != s.data() + s.size() ||
      value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return value;
}

// A weight of "q=0", "q=0.", "q=0.000" and the like.
bool zeroWeight(std::string_view params) {
  // The first "q" parameter decides and others are skipped. Without one the result is false, so a
  // bare coding counts as accepted.
  while (!params.empty()) {
    const auto semi = params.find(';');
    const std::string_view param = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    const std::string_view q = param.substr(2);
    // "0.001" contains a 1 and so is not zero; an empty weight is not taken as zero either.
    return !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
  }
  return false;
}

}  // namespace

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

Route RouteOf(std::string_view path) {
  if (path == "/tap/v1/hand") return Route::Hand;
  if (path == "/tap/v1/shake") return Route::Shake;
  if (path == "/registry/status") return Route::Status;
  if (path == "/discard") return Route::Discard;
  // Matches on the prefix alone, so "/generate/abc" comes here too and is not treated as a blob
  // path.
  if (path.starts_with(kGenerate)) return Route::Generate;
  return Route::Blob;
}

std::optional<std::uint64_t> GenerateSize(std::string_view path) {
  if (!path.starts_with(kGenerate)) return std::nullopt;
  return decimal(path.substr(kGenerate.size()));
}

RangeRequest ParseRange(std::string_view field, std::uint64_t size) {
  field = trim(field);
  constexpr std::string_view kUnit = "bytes=";
  if (field.size() < kUnit.size() || !boost::beast::iequals(field.substr(0, kUnit.size()), kUnit)) {
    return {};
  }
  const std::string_view ranges = trim(field.substr(kUnit.size()));
  if (ranges.find(',') != std::string_view::npos) return {};
  const auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view from = trim(ranges.substr(0, dash));
  const std::string_view to = trim(ranges.substr(dash + 1));

  // Suffix form: "-500" of a 200-byte blob is cut to n = 200 and gives 0..199. Testing size for 0
  // first keeps size - 1 from wrapping around.
  if (from.empty()) {
    const auto suffix = decimal(to);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {RangeRequest::Unsatisfiable};
    const std::uint64_t n = std::min(*suffix, size);
    return {RangeRequest::Part, size - n, size - 1};
  }
  const auto first = decimal(from);
  if (!first) return {};
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!to.empty()) {
    const auto given = decimal(to);
    // Reversal is judged on the positions as sent, before cutting to the end. With size 200, "5-3"
    // is ignored, "100-999" becomes 100..199, and "300-400" goes on to be unsatisfiable.
    if (!given || *given < *first) return {};
    last = std::min(last, *given);
  }
  // Also catches every start in an empty blob, where the 0 put in last above is no real position.
  if (*first >= size) return {RangeRequest::Unsatisfiable};
  return {RangeRequest::Part, *first, last};
}

bool AcceptsGzip(std::string_view field) {
  // A coding named outright wins over "*", wherever each stands.
  bool star = false;
  while (!field.empty()) {
    const auto comma = field.find(',');
    const std::string_view item = field.substr(0, comma);
    field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
    const auto semi = item.find(';');
    const std::string_view coding = trim(item.substr(0, semi));
    const std::string_view params =
        semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
    // Returning at once lets "*, gzip;q=0" give false although the star was accepted before it.
    if (boost::beast::iequals(coding, "gzip") || boost::beast::iequals(coding, "x-gzip")) {
      return !zeroWeight(params);
    }
    if (coding == "*") star = !zeroWeight(params);
  }
  return star;
}

}  // namespace registry_emulator
