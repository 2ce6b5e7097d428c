// A strict reader and a writer for the little of DER (X.690) that PKCS#1 keys
// use: single-byte tags, definite lengths in their shortest form, INTEGERs in
// their shortest two's-complement form, SEQUENCEs. Errors read "asn1: ...".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"

namespace platform::crypto::der {

inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kSequence = 0x30;

struct Element {
  std::uint8_t Tag = 0;
  std::string_view Content;
};

// Reads elements one after another from a borrowed byte string.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool Empty() const { return data_.empty(); }

  // The next element, with its length checked against what is left.
  errors::Result<Element> Next();

  // The tag of the next element without reading it; 0 when nothing is left.
  std::uint8_t PeekTag() const {
    return data_.empty() ? 0 : static_cast<std::uint8_t>(data_.front());
  }

  // The next element, which must carry `tag`.
  errors::Result<std::string_view> Expect(std::uint8_t tag, std::string_view what);

  // The content octets of the next element, which must be a minimally
  // encoded INTEGER.
  errors::Result<std::string_view> Integer(std::string_view what);

 private:
  std::string_view data_;
};

// Whether a minimally encoded INTEGER content is negative.
inline bool IsNegative(std::string_view integer) {
  return !integer.empty() && (static_cast<unsigned char>(integer.front()) & 0x80) != 0;
}

// Appends the element `tag` with `content`.
void Append(std::string& out, std::uint8_t tag, std::string_view content);

// Appends a non-negative INTEGER given by its big-endian magnitude (leading
// zero bytes allowed; empty means zero).
void AppendUnsignedInteger(std::string& out, std::string_view magnitude);

}  // namespace platform::crypto::der
