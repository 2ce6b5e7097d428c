/*
 * Guesses a media type from the first bytes of a body by trying tests in a fixed order, where the
 * first match wins. DetectContentType looks for HTML and XML past leading whitespace, then
 * compares the untouched start with the signature table, then tries the formats that need some
 * parsing. What none of these recognises is told apart as text or binary by its control bytes.
 */
#include "platform/http_server/sniff.hpp"

#include <array>
#include <cstdint>

namespace platform::http_server {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";

bool isWhitespace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Control bytes taken as a sign of binary data. Tab, line feed, form feed, carriage return and
// escape (0x1B) are left out, and so is everything from 0x7F up, so UTF-8 text passes.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

std::string_view skipWhitespace(std::string_view data) {
  while (!data.empty() && isWhitespace(static_cast<unsigned char>(data.front()))) data.remove_prefix(1);
  return data;
}

// An HTML tag the standard names, matched without regard to case and
// followed by a space or ">".
bool htmlTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    const unsigned char t = static_cast<unsigned char>(tag[i]);
    // Clearing bit 0x20 turns "a" (0x61) into "A" (0x41). This happens only where `tag` has a
    // capital letter, so tags must be given in upper case.
    if (t >= 'A' && t <= 'Z') c &= 0xDF;
    if (c != t) return false;
  }
  const char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// `pattern` at the start of `data`, where "?" in `mask` positions (0x00)
// match any byte.
bool masked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // The mask is indexed alongside the pattern and must be at least as long.
    const auto m = static_cast<unsigned char>(mask[i]);
    if ((static_cast<unsigned char>(data[i]) & m) != (static_cast<unsigned char>(pattern[i]) & m))
      return false;
  }
  return true;
}

bool prefix(std::string_view data, std::string_view p) { return data.substr(0, p.size()) == p; }

// Needs at least four bytes in `d`.
std::uint32_t bigEndian32(std::string_view d) {
  return (std::uint32_t{static_cast<unsigned char>(d[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(d[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(d[2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(d[3])};
}

// An ISO base media file whose "ftyp" box names an mp4 brand.
bool isMp4(std::string_view d) {
  if (d.size() < 12) return false;
  const std::uint32_t boxSize = bigEndian32(d);
  // The whole box has to lie within the sniffed bytes, which also keeps the loop below in range.
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Further brands start at 16, after the major brand at 8 and four version bytes at 12; a box of
  // 24 bytes has them at 16 and 20.
  for (std::size_t at = 16; at + 3 <= boxSize; at += 4) {
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Length of the EBML variable-size integer at `at`: one more than the
// leading zero bits of its first byte.
std::size_t vintLength(std::string_view d, std::size_t at) {
  const auto first = static_cast<unsigned char>(d[at]);
  unsigned mask = 0x80;
  std::size_t size = 1;
  // 0x84 gives 1 and 0x40 gives 2; the limit of 8 ends the loop for a zero byte.
  while (size < 8 && (first & mask) == 0) {
    mask >>= 1;
    ++size;
  }
  return size;
}

// An EBML document whose DocType element says "webm".
bool isWebm(std::string_view d) {
  if (!prefix(d, "\x1A\x45\xDF\xA3")) return false;
  for (std::size_t at = 4; at < d.size() && at < 38; ++at) {
    if (d.substr(at, 2) != "\x42\x82") continue;
    at += 2;
    if (at >= d.size()) break;
    // Skips the size field without using its value: with the ID at 24 and 0x84 at 26, the name is
    // looked for at 27.
    at += vintLength(d, at);
    // Also catches a size field that runs past the end, where substr would throw.
    if (at + 4 > d.size()) break;
    if (d.substr(at, 4) == "webm") return true;
  }
  return false;
}

struct Signature {
  // Patterns with zero bytes need the "sv" suffix: built from a plain literal, the view would end
  // at the first zero.
  std::string_view pattern;
  std::string_view mask;  // empty: every byte must match
  std::string_view type;
};

using namespace std::string_view_literals;

// Signatures matched at the very first byte, after the HTML and XML ones.
constexpr std::array kSignatures = {
    Signature{"%PDF-", "", "application/pdf"},
    Signature{"%!PS-Adobe-", "", "application/postscript"},
    Signature{"\xFE\xFF", "", "text/plain; charset=utf-16be"},
    Signature{"\xFF\xFE", "", "text/plain; charset=utf-16le"},
    Signature{"\xEF\xBB\xBF", "", "text/plain; charset=utf-8"},
    // Images.
    Signature{"\x00\x00\x01\x00"sv, "", "image/x-icon"},
    Signature{"\x00\x00\x02\x00"sv, "", "image/x-icon"},
    Signature{"BM", "", "image/bmp"},
    Signature{"GIF87a", "", "image/gif"},
    Signature{"GIF89a", "", "image/gif"},
    Signature{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
              "image/webp"},
    Signature{"\x89PNG\x0D\x0A\x1A\x0A", "", "image/png"},
    Signature{"\xFF\xD8\xFF", "", "image/jpeg"},
    // Audio and video.
    Signature{"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
              "audio/aiff"},
    Signature{"ID3", "", "audio/mpeg"},
    Signature{"OggS\x00"sv, "", "application/ogg"},
    Signature{"MThd\x00\x00\x00\x06"sv, "", "audio/midi"},
    Signature{"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
              "video/avi"},
    Signature{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
              "audio/wave"},
    // Fonts.
    Signature{"\x00\x01\x00\x00"sv, "", "font/ttf"},
    Signature{"OTTO", "", "font/otf"},
    Signature{"ttcf", "", "font/collection"},
    Signature{"wOFF", "", "font/woff"},
    Signature{"wOF2", "", "font/woff2"},
    // Archives and binaries.
    Signature{"\x1F\x8B\x08", "", "application/x-gzip"},
    Signature{"PK\x03\x04", "", "application/zip"},
    Signature{"Rar!\x1A\x07\x00"sv, "", "application/x-rar-compressed"},
    Signature{"Rar!\x1A\x07\x01\x00"sv, "", "application/x-rar-compressed"},
    Signature{"7z\xBC\xAF\x27\x1C", "", "application/x-7z-compressed"},
    Signature{"\x00" "asm"sv, "", "application/wasm"},
};

// Keep the count equal to the number of tags: an entry left empty would make htmlTag accept any
// text that starts with ">".
constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",   "<BODY",  "<BR",  "<P",   "<!--"};

bool isEmbeddedOpenType(std::string_view d) {
  return d.size() >= 36 && d.substr(34, 2) == "LP";
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);

  const std::string_view text = skipWhitespace(data);
  for (std::string_view tag : kHtmlTags) {
    if (htmlTag(text, tag)) return kHtml;
  }
  if (prefix(text, "<?xml")) return "text/xml; charset=utf-8";

  // The byte order marks have to be tested before the scan for binary bytes below, since UTF-16
  // text often holds zero bytes.
  for (const Signature& s : kSignatures) {
    if (s.mask.empty() ? prefix(data, s.pattern) : masked(data, s.pattern, s.mask)) return s.type;
  }
  if (isMp4(data)) return "video/mp4";
  if (isWebm(data)) return "video/webm";
  if (isEmbeddedOpenType(data)) return "application/vnd.ms-fontobject";

  // Empty data has no binary byte and so comes out as plain text.
  for (char c : data) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace platform::http_server
