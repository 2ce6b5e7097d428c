/*
 * Feeds short byte strings to DetectContentType and compares the media type it returns, charset
 * included for text. A table-driven test covers text, markup and binary signatures, along with
 * near misses that have to fall back to plain text. A second test pins how much of the input
 * counts, using a NUL byte to turn text into binary.
 */
#include "platform/http_server/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::http_server {
namespace {

using namespace std::string_literals;

TEST(DetectContentTypeTest, Table) {
  // The s suffix keeps NUL bytes in the data. A plain literal becomes a std::string through a
  // const char* and stops at the first NUL, so the gif row passes only seven bytes. Some literals
  // are split, as in "abc\x01" "def", because a hex escape would otherwise swallow the hex digits
  // after it.
  const struct {
    std::string name;
    std::string data;
    std::string_view type;
  } cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"plain text", "proxy failed sending request", "text/plain; charset=utf-8"},
      {"utf-8 text", "gr\xC3\xBC\xC3\x9F" "e\n", "text/plain; charset=utf-8"},
      {"doctype", "<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
      {"doctype lower case after blanks", " \t\r\n<!doctype HTML >", "text/html; charset=utf-8"},
      {"html tag", "<HtMl><body>", "text/html; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"p tag", "<p>hello</p>", "text/html; charset=utf-8"},
      {"tag needs its end", "<pre>text", "text/plain; charset=utf-8"},
      {"xml", "\n<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"json stays text", "{\"a\": 1}", "text/plain; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"gif", "GIF89a\x01\x00", "image/gif"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"bmp", "BM\x00\x00"s, "image/bmp"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"avi", "RIFF\x10\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"mp3 with id3", "ID3\x04\x00"s, "audio/mpeg"},
      {"mp4", "\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00isommp41"s, "video/mp4"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"ttf", "\x00\x01\x00\x00\x00\x0F"s, "font/ttf"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"7z", "7z\xBC\xAF\x27\x1C\x00\x04"s, "application/x-7z-compressed"},
      {"wasm", "\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
      {"binary", "abc\x01" "def"s, "application/octet-stream"},
      {"escape byte is text", "\x1B[0m", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    // Puts the row's name into a failure message, since the data may be unprintable.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectContentType(c.data), c.type);
  }
}

TEST(DetectContentTypeTest, LooksAtTheFirst512BytesOnly) {
  // The NUL sits at index 512, just past the window. It is appended as a char because a "\x00"
  // literal would append nothing.
  EXPECT_EQ(DetectContentType(std::string(512, 'a') + '\x00'), "text/plain; charset=utf-8");
  // Here the NUL is the 512th byte, at index 511, and still counts.
  EXPECT_EQ(DetectContentType(std::string(511, 'a') + '\x00'), "application/octet-stream");
}

}  // namespace
}  // namespace platform::http_server
