/*
 * Builds message text from a printf-style format and a list of typed arguments. Format walks the
 * format string once, copying plain characters and reading a verb's flags and width into a Spec;
 * plainText then turns the next argument into text and pad fits it to the width. Quote escapes
 * text rune by rune through DecodeRune, and FormatFloat lays out the shortest digits itself. A
 * verb that does not suit its argument leaves a "%!" marker in the output instead of raising an
 * error.
 */
#include "platform/fmt/fmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/fmt/utf8.hpp"

namespace platform::fmt {
namespace {

struct Spec {
  bool leftAlign = false;
  bool zeroPad = false;
  std::size_t width = 0;
};

// Width counts bytes, not characters, and longer text is never cut. Left alignment wins over zero
// padding. Zeros go between a sign and the digits, so "%05d" with -42 gives "-0042", not "00-42".
void pad(std::string& out, std::string_view body, const Spec& spec) {
  if (body.size() >= spec.width) {
    out += body;
    return;
  }
  const std::size_t fill = spec.width - body.size();
  if (spec.leftAlign) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zeroPad && !body.empty() && (body[0] == '-' || body[0] == '+')) {
    out += body[0];
    out.append(fill, '0');
    out += body.substr(1);
  } else {
    out.append(fill, spec.zeroPad ? '0' : ' ');
    out += body;
  }
}

std::string plainText(const Arg& arg) {
  switch (arg.kind()) {
    case Arg::Kind::Signed:
      return std::to_string(arg.signedValue());
    case Arg::Kind::Unsigned:
      return std::to_string(arg.unsignedValue());
    case Arg::Kind::Bool:
      return arg.boolValue() ? "true" : "false";
    case Arg::Kind::Float:
      return FormatFloat(arg.floatValue());
    case Arg::Kind::Text:
      return std::string(arg.textValue());
    case Arg::Kind::Error:
      return arg.errorValue().Text();
  }
  return {};
}

bool isInteger(const Arg& arg) {
  return arg.kind() == Arg::Kind::Signed || arg.kind() == Arg::Kind::Unsigned;
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space print;
// controls, other spaces, format characters and private use do not.
bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range nonPrinting[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  for (const auto& range : nonPrinting) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

// Writes exactly `digits` digits, highest first, keeping leading zeros: 0x1b with 4 digits gives
// "001b".
void appendHex(std::string& out, unsigned long value, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const Rune rune = DecodeRune(text, pos);
    const std::string_view raw = text.substr(pos, rune.size);
    pos += rune.size;
    // An invalid rune has size 1, so just this byte is escaped and decoding resumes at the byte
    // after it.
    if (!rune.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(raw[0]), 2);
      continue;
    }
    const char32_t r = rune.value;
    // Tested before isPrint, because both characters are printable and would otherwise go out
    // unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out += raw;
    } else if (r == '\a') {
      out += "\\a";
    } else if (r == '\b') {
      out += "\\b";
    } else if (r == '\f') {
      out += "\\f";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\v') {
      out += "\\v";
    } else if (r < 0x80) {
      out += "\\x";
      appendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      appendHex(out, r, 4);
    } else {
      out += "\\U";
      appendHex(out, r, 8);
    }
  }
  out += '"';
  return out;
}

std::string FormatFloat(double value) {
  // Infinities and NaN must leave here: to_chars writes them without an exponent, and the search
  // for 'e' below relies on one.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";

  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]XX.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr - buf);
  const std::size_t ePos = sci.find('e');
  const bool negative = sci[0] == '-';
  std::string digits;
  // Keeps the bare digits, without sign or point: -1.25e+01 leaves "125", and with exponent 1 the
  // result is "-12.5".
  for (char c : sci.substr(negative ? 1 : 0, ePos - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over first.
  std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);

  std::string out = negative ? "-" : "";
  // 123456 has exponent 5 and stays plain; 1234567 has exponent 6 and becomes "1.234567e+06".
  if (exponent < -4 || exponent >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (exponent < 0) {
    // 0.00125 has digits "125" and exponent -3, so two zeros go between the point and the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    const std::size_t intDigits = static_cast<std::size_t>(exponent) + 1;
    // Too few digits to reach the point: 1200 has digits "12" and exponent 3, so two zeros fill up
    // the four integer places.
    if (digits.size() <= intDigits) {
      out += digits;
      out.append(intDigits - digits.size(), '0');
    } else {
      out += digits.substr(0, intDigits);
      out += '.';
      out += digits.substr(intDigits);
    }
  }
  return out;
}

std::string Format(std::string_view format, std::initializer_list<Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    Spec spec;
    ++i;
    // Takes zeros before the width loop sees them, so a leading 0 is a flag, while the 0 in "%10d"
    // belongs to the width.
    for (; i < format.size() && (format[i] == '-' || format[i] == '0'); ++i) {
      (format[i] == '-' ? spec.leftAlign : spec.zeroPad) = true;
    }
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
      spec.width = spec.width * 10 + static_cast<std::size_t>(format[i] - '0');
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // The argument is used up before the verb is looked at, so even an unknown verb consumes one
    // and later verbs keep their own arguments.
    const Arg& arg = *next++;
    switch (verb) {
      case 's':
      case 'v':
        pad(out, plainText(arg), spec);
        break;
      case 'd':
        if (isInteger(arg)) {
          pad(out, plainText(arg), spec);
        } else {
          // The mismatch marker ignores flags and width: "%5d" with the text "ab" gives "%!d(ab)".
          out += "%!d(" + plainText(arg) + ")";
        }
        break;
      case 'q':
        pad(out, Quote(plainText(arg)), spec);
        break;
      default:
        out += "%!";
        out += verb;
        out += "(" + plainText(arg) + ")";
    }
  }
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out += ", ";
      out += plainText(*next);
    }
    out += ")";
  }
  return out;
}

}  // namespace platform::fmt
