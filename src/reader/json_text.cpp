#include "reader/json_text.h"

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
      const std::string_view seq = s.substr(i, len);
      if (seq.size() == len && len > 1 && IsValidUtf8(AsBytes(seq))) {
        out.append(seq);
        i += len;
      } else {
        out += "\\ufffd";
        ++i;
      }
    }
  }
  return out + "\"";
}

}  // namespace qarc
