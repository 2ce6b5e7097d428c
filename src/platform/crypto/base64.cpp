/*
 * Converts between bytes and padded base64 text. Encoding packs three bytes into 24 bits and
 * writes them as four 6-bit indexes into the alphabet. Decoding reverses this through a table
 * built from the same alphabet at compile time, passing over line breaks and reporting the offset
 * at which the text stops being valid.
 */
#include "platform/crypto/base64.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/fmt/fmt.hpp"

namespace platform::crypto {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Lies outside the sextet range 0 to 63, so it cannot be confused with a decoded value.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kDecode = makeDecodeTable();

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

// The offset indexes the raw text, so skipped line breaks count towards it.
errors::Error illegalAt(std::size_t offset) {
  return fmt::Errorf("illegal base64 data at input byte %d", offset);
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]))
                                << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 0x3F];
    out += kAlphabet[v >> 12 & 0x3F];
    out += kAlphabet[v >> 6 & 0x3F];
    out += kAlphabet[v & 0x3F];
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    // One or two bytes remain, and the missing low bits stay zero. A lone "A" (0x41) becomes
    // 0x410000, whose top two sextets are both 16, giving "QQ==".
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18 & 0x3F];
    out += kAlphabet[v >> 12 & 0x3F];
    out += left == 2 ? kAlphabet[v >> 6 & 0x3F] : '=';
    out += '=';
  }
  return out;
}

errors::Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t quantum = 0;   // the sextets of the group being read
  int count = 0;               // how many of them
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (isLineBreak(c)) continue;
    if (c == '=') break;
    // The cast keeps bytes above 0x7F from becoming negative indexes where char is signed.
    const std::uint8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v == kInvalid) return illegalAt(i);
    quantum = quantum << 6 | v;
    if (++count == 4) {
      out += static_cast<char>(quantum >> 16 & 0xFF);
      out += static_cast<char>(quantum >> 8 & 0xFF);
      out += static_cast<char>(quantum & 0xFF);
      quantum = 0;
      count = 0;
    }
  }
  if (i == text.size()) {
    // Text without padding must end on a full group: "QQ" fails with offset 2.
    if (count != 0) return illegalAt(text.size());
    return out;
  }

  // At the first "=": it may only complete a group of two or three
  // characters, as "xx==" or "xxx=", and nothing but line breaks may follow.
  if (count < 2) return illegalAt(i);
  const int padding = 4 - count;
  // Line breaks advance i but not seen, so padding may be split across lines. "QQ=" runs out of
  // text and fails with offset 3.
  for (int seen = 0; seen < padding; ++i) {
    if (i == text.size()) return illegalAt(i);
    if (isLineBreak(text[i])) continue;
    if (text[i] != '=') return illegalAt(i);
    ++seen;
  }
  for (; i < text.size(); ++i) {
    if (!isLineBreak(text[i])) return illegalAt(i);
  }

  // Bits below the last whole byte are dropped, as standard decoders do.
  if (count == 2) {
    // Two sextets hold 12 bits: "QQ" is 0x410, and dropping the low 4 gives 0x41.
    out += static_cast<char>(quantum >> 4 & 0xFF);
  } else {
    // Three sextets hold 18 bits, of which the low 2 are dropped: "TWE=" gives "Ma".
    out += static_cast<char>(quantum >> 10 & 0xFF);
    out += static_cast<char>(quantum >> 2 & 0xFF);
  }
  return out;
}

}  // namespace platform::crypto
