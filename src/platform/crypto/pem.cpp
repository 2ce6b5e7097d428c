#include "platform/crypto/pem.hpp"

#include <cstddef>

#include "platform/crypto/base64.hpp"

namespace platform::crypto {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits off the first line of `text`, without its LF or CR LF; false at the
// end of the text.
bool nextLine(std::string_view& text, std::string_view& line) {
  if (text.empty()) return false;
  const auto lf = text.find('\n');
  line = text.substr(0, lf);
  // At the end the text stays an empty view of its own end, not a null one:
  // the caller's Rest must point into the text it gave.
  text = text.substr(lf == std::string_view::npos ? text.size() : lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

// The label of a boundary line "<prefix>LABEL-----" (trailing blanks
// allowed), or nothing when the line is not one.
std::optional<std::string_view> boundaryLabel(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  line = trimBlanks(line.substr(prefix.size()));
  if (!line.ends_with(kDashes)) return std::nullopt;
  line.remove_suffix(kDashes.size());
  if (line.find(kDashes) != std::string_view::npos) return std::nullopt;
  return line;
}

// Decodes the section after a BEGIN line labelled `label`; on success `text`
// is left after the END line.
std::optional<PemBlock> decodeSection(std::string_view label, std::string_view& text) {
  PemBlock block;
  block.Type = std::string(label);
  std::string_view line;

  // Headers are present when the first line has a colon (Base64 never does);
  // they run to a blank line, and a line starting with a blank continues the
  // previous value.
  std::string_view peek = text;
  if (nextLine(peek, line) && line.find(':') != std::string_view::npos) {
    for (;;) {
      if (!nextLine(text, line)) return std::nullopt;
      if (trimBlanks(line).empty()) break;
      if (isBlank(line.front())) {
        if (block.Headers.empty()) return std::nullopt;
        block.Headers.back().second += ' ';
        block.Headers.back().second += trimBlanks(line);
        continue;
      }
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      block.Headers.emplace_back(std::string(trimBlanks(line.substr(0, colon))),
                                 std::string(trimBlanks(line.substr(colon + 1))));
    }
  }

  std::string body;
  for (;;) {
    if (!nextLine(text, line)) return std::nullopt;
    if (line.starts_with(kEnd)) {
      const auto endLabel = boundaryLabel(line, kEnd);
      if (!endLabel || *endLabel != label) return std::nullopt;
      break;
    }
    body += trimBlanks(line);
  }
  auto bytes = DecodeBase64(body);
  if (!bytes) return std::nullopt;
  block.Bytes = std::move(bytes).Value();
  return block;
}

}  // namespace

PemDecoded DecodePem(std::string_view text) {
  std::string_view rest = text;
  std::string_view line;
  while (nextLine(rest, line)) {
    const auto label = boundaryLabel(line, kBegin);
    if (!label) continue;
    std::string_view after = rest;
    if (auto block = decodeSection(*label, after)) return {std::move(block), after};
    // A malformed section: look for the next BEGIN line after this one.
  }
  return {std::nullopt, text};
}

std::vector<PemBlock> DecodeAllPem(std::string_view text) {
  std::vector<PemBlock> blocks;
  for (;;) {
    auto decoded = DecodePem(text);
    if (!decoded.Block) return blocks;
    blocks.push_back(std::move(*decoded.Block));
    text = decoded.Rest;
  }
}

}  // namespace platform::crypto
