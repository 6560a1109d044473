#include "base/quote.h"

#include <cstdint>

namespace qarc {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the front of `s`. Returns its length, or 0 when the leading byte does not start a
// valid, shortest-form sequence of a scalar value (surrogates and values beyond U+10FFFF are invalid).
size_t DecodeRune(std::string_view s, uint32_t& rune) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  uint8_t c = b(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  size_t len;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, rune = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, rune = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, rune = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  for (size_t i = 1; i < len; i++) {
    if (!cont(i)) return 0;
    rune = (rune << 6) | (b(i) & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

// Code points beyond ASCII that are not graphic: controls, blanks other than the ASCII space, format characters,
// line and paragraph separators, private use and noncharacters. Unassigned code points are not told apart.
bool IsNonPrintable(uint32_t r) {
  struct Range { uint32_t lo, hi; };
  static constexpr Range kRanges[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
      {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return true;  // U+FFFE, U+FFFF and their images in every plane
  for (const Range& range : kRanges)
    if (r >= range.lo && r <= range.hi) return true;
  return false;
}

void AppendHex(std::string& out, char kind, uint32_t value, int digits) {
  out += '\\';
  out += kind;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string PrintableOrQuoted(std::string_view text) {
  for (std::string_view rest = text; !rest.empty();) {
    uint32_t rune = 0;
    const size_t len = DecodeRune(rest, rune);
    if (len == 0 || rune < 0x20 || rune == 0x7F || (rune >= 0x80 && IsNonPrintable(rune))) return QuoteText(text);
    rest.remove_prefix(len);
  }
  return std::string(text);
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    uint32_t rune = 0;
    size_t len = DecodeRune(text, rune);
    if (len == 0) {
      AppendHex(out, 'x', static_cast<uint8_t>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    std::string_view seq = text.substr(0, len);
    text.remove_prefix(len);
    switch (rune) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (rune < 0x20 || rune == 0x7F) {
      AppendHex(out, 'x', rune, 2);
    } else if (rune >= 0x80 && IsNonPrintable(rune)) {
      if (rune < 0x10000) AppendHex(out, 'u', rune, 4);
      else AppendHex(out, 'U', rune, 8);
    } else {
      out += seq;
    }
  }
  out += '"';
  return out;
}

}  // namespace qarc
