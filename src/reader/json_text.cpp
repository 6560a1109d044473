/*
 * Turns arbitrary bytes into text that fits inside a JSON line, with two independent functions
 * that keep no state between calls. JsonString walks the input by lead byte and can lose malformed
 * bytes; Base64 keeps them exactly.
 */
#include "reader/json_text.h"

#include <algorithm>
#include <cstdint>

#include "base/bytes.h"
#include "format/utf8.h"

namespace qarc {

std::string JsonString(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
    } else if (c < 0x80) {
      out += char(c);
      ++i;
    } else {
      // A well-formed sequence is copied as it is; any other byte becomes one replacement character.
      const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      // Near the end of the text substr returns fewer than len bytes, so a cut-off sequence fails
      // the size test below.
      const std::string_view seq = s.substr(i, len);
      if (seq.size() == len && len > 1 && IsValidUtf8(AsBytes(seq))) {
        if (len == 2 && c == 0xC2 && static_cast<unsigned char>(seq[1]) < 0xA0) {  // C1 control: U+0080..U+009F
          out += "\\u00";
          out += kHex[static_cast<unsigned char>(seq[1]) >> 4];
          out += kHex[seq[1] & 15];
        } else {
          out.append(seq);
        }
        i += len;
      } else {
        // One byte is skipped, not len, so decoding resumes at the next byte: E2 82 41 gives two
        // replacements, then A.
        out += "\\ufffd";
        ++i;
      }
    }
  }
  return out + "\"";
}

std::string Base64(std::string_view bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
    // n bytes fill n + 1 digits: the single byte 4D makes v 4D0000, digits 19 and 16, hence
    // "TQ==".
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

}  // namespace qarc
