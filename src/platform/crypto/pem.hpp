// PEM blocks in the textual encoding of RFC 7468: a BEGIN line with a label,
// optional "Name: value" header lines ended by a blank line, Base64 lines of
// any length, and the END line with the same label. Lines end in LF or CR LF.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::crypto {

struct PemBlock {
  // The label of the BEGIN line, e.g. "RSA PRIVATE KEY"; not interpreted.
  std::string Type;
  // Header lines in their order, names and values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> Headers;
  // The decoded body.
  std::string Bytes;
};

struct PemDecoded {
  // The first well-formed block; empty when the text holds none.
  std::optional<PemBlock> Block;
  // The text after that block's END line; all of the text when no block was
  // found. Points into the text given to DecodePem.
  std::string_view Rest;
};

// Finds the first well-formed block of `text`. Text before it is ignored; a
// BEGIN line whose section is malformed (bad header, body that is not strict
// Base64, missing or mismatched END line) is passed over and the search goes
// on after it.
PemDecoded DecodePem(std::string_view text);
// Rest would point into a temporary.
PemDecoded DecodePem(std::string&& text) = delete;

// Every well-formed block of `text`, in order.
std::vector<PemBlock> DecodeAllPem(std::string_view text);

}  // namespace platform::crypto
