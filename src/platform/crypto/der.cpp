/*
 * Turns bytes into tag-and-content elements and back. Reading shrinks a view from the front: Next
 * checks the header before cutting an element off, Expect puts a tag check before Next, and
 * Integer adds a content check after Expect. A bad header or tag leaves the view unmoved, while an
 * INTEGER refused for its content is already consumed. Returned contents point into the input,
 * which must outlive them. Writing only appends, so nested structures are built from the inside
 * out.
 */
#include "platform/crypto/der.hpp"

#include "platform/fmt/fmt.hpp"

namespace platform::crypto::der {
namespace {

std::string tagName(std::uint8_t tag) {
  switch (tag) {
    case kInteger:
      return "INTEGER";
    case kBitString:
      return "BIT STRING";
    case kOctetString:
      return "OCTET STRING";
    case kSequence:
      return "SEQUENCE";
    default: {
      constexpr std::string_view kHex = "0123456789abcdef";
      return std::string("tag 0x") + kHex[tag >> 4] + kHex[tag & 0xF];
    }
  }
}

void appendLength(std::string& out, std::size_t length) {
  if (length < 0x80) {
    out += static_cast<char>(length);
    return;
  }
  std::string bytes;
  // Putting each lower byte in before the higher ones are known would reverse them, so every byte
  // goes to the front: 300 becomes 01 2C, and the prefix 0x82 then counts two length bytes.
  for (; length > 0; length >>= 8) bytes.insert(bytes.begin(), static_cast<char>(length & 0xFF));
  out += static_cast<char>(0x80 | bytes.size());
  out += bytes;
}

}  // namespace

errors::Result<Element> Reader::Next() {
  if (data_.size() < 2) return errors::New("asn1: syntax error: data truncated");
  const auto tag = static_cast<std::uint8_t>(data_[0]);
  if ((tag & 0x1F) == 0x1F)
    return errors::New("asn1: syntax error: multi-byte tags are not supported");
  const auto first = static_cast<unsigned char>(data_[1]);
  std::size_t header = 2;
  std::size_t length = first;
  if (first == 0x80) return errors::New("asn1: syntax error: indefinite length found (not DER)");
  if (first > 0x80) {
    const std::size_t count = first & 0x7F;
    // Leaving one byte of size_t unused means the shifts cannot overflow, nor can header + length
    // wrap further down.
    if (count > sizeof(std::size_t) - 1)
      return errors::New("asn1: structure error: length too large");
    if (data_.size() < header + count) return errors::New("asn1: syntax error: data truncated");
    length = 0;
    for (std::size_t i = 0; i < count; ++i) {
      length = length << 8 | static_cast<unsigned char>(data_[header + i]);
    }
    header += count;
    // DER: the long form only for lengths of 128 and more, without leading zeros.
    if (length < 0x80 || static_cast<unsigned char>(data_[2]) == 0) {
      return errors::New("asn1: structure error: length is not minimally encoded");
    }
  }
  // The header is already known to fit, so this subtraction cannot go below zero.
  if (data_.size() - header < length) return errors::New("asn1: syntax error: data truncated");
  Element element{tag, data_.substr(header, length)};
  data_.remove_prefix(header + length);
  return element;
}

errors::Result<std::string_view> Reader::Expect(std::uint8_t tag, std::string_view what) {
  // PeekTag gives 0 both at the end and for a real zero byte, so the end needs its own test.
  if (data_.empty()) {
    return fmt::Errorf("asn1: structure error: %s: expected %s, found end of data", what,
                       tagName(tag));
  }
  if (PeekTag() != tag) {
    return fmt::Errorf("asn1: structure error: %s: expected %s, found %s", what, tagName(tag),
                       tagName(PeekTag()));
  }
  auto element = Next();
  if (!element) return element.Err();
  return element->Content;
}

errors::Result<std::string_view> Reader::Integer(std::string_view what) {
  auto content = Expect(kInteger, what);
  if (!content) return content;
  const std::string_view v = *content;
  if (v.empty()) return fmt::Errorf("asn1: structure error: %s: empty integer", what);
  // A first byte that merely repeats the sign of the next is refused: 00 7F must be 7F. 00 80
  // stays, being 128, where 80 alone would read as -128.
  if (v.size() > 1) {
    const auto b0 = static_cast<unsigned char>(v[0]);
    const auto b1 = static_cast<unsigned char>(v[1]);
    if ((b0 == 0x00 && (b1 & 0x80) == 0) || (b0 == 0xFF && (b1 & 0x80) != 0)) {
      return fmt::Errorf("asn1: structure error: %s: integer not minimally encoded", what);
    }
  }
  return v;
}

void Append(std::string& out, std::uint8_t tag, std::string_view content) {
  out += static_cast<char>(tag);
  appendLength(out, content.size());
  out += content;
}

void AppendUnsignedInteger(std::string& out, std::string_view magnitude) {
  while (!magnitude.empty() && magnitude.front() == '\0') magnitude.remove_prefix(1);
  std::string content;
  // A set top bit would read as a minus sign, so 80 is written as 00 80; zero needs one content
  // byte as well.
  if (magnitude.empty() || (static_cast<unsigned char>(magnitude.front()) & 0x80) != 0)
    content += '\0';
  content += magnitude;
  Append(out, kInteger, content);
}

}  // namespace platform::crypto::der
