/*
 * Builds JSON by appending to a single string. AppendString does all the escaping, taking ASCII
 * byte by byte and the rest rune by rune; the other functions are layers over it, so a change
 * there alters keys and values alike.
 */
#include "platform/json/encode.hpp"

#include "platform/fmt/utf8.hpp"

namespace platform::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendControl(std::string& out, unsigned char c) {
  out += "\\u00";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  // Room for the text and its two quotation marks; escapes may still make the string grow.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain char may be signed, and a byte such as 0xC3 would then be negative and pass the ASCII
    // test.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Escaped so that the text can sit inside an HTML page unchanged.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          // \b and \f included: every other control byte takes the \u form.
          if (c < 0x20) {
            appendControl(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const fmt::Rune r = fmt::DecodeRune(text, i);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      // Line and paragraph separators end a line in JavaScript source.
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  out.push_back('"');
}

std::string EncodeString(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

std::string EncodeTextObject(std::span<const TextMember> members) {
  std::string out = "{";
  for (const TextMember& m : members) {
    // Before the first member `out` holds just "{", so no comma is written. An empty list gives
    // "{}" and the line feed.
    if (out.size() > 1) out.push_back(',');
    AppendString(out, m.Key);
    out.push_back(':');
    AppendString(out, m.Value);
  }
  out += "}\n";
  return out;
}

std::string EncodeTextObject(std::initializer_list<TextMember> members) {
  return EncodeTextObject(std::span<const TextMember>(members.begin(), members.size()));
}

}  // namespace platform::json
