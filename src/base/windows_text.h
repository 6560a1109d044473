// UTF-8 in qarc, UTF-16 at the Windows API: the conversions, for base/'s Windows files only.
#pragma once
#ifdef _WIN32

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qarc::win {

// False when `utf8` is not valid UTF-8 (nothing is replaced silently: a name must round-trip).
inline bool ToWide(std::string_view utf8, std::wstring& out) {
  out.clear();
  if (utf8.empty()) return true;
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), nullptr, 0);
  if (n <= 0) return false;
  out.resize(size_t(n));
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), out.data(), n);
  return true;
}

// A name or an argument the system gives back. Windows names are sequences of UTF-16 units that need not pair up:
// an unpaired surrogate is kept in its three-byte form (as WTF-8 does), which is not valid UTF-8, so such a name is
// refused wherever UTF-8 is required instead of turning into U+FFFD and naming another file.
inline std::string ToUtf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    uint32_t c = uint16_t(wide[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && uint16_t(wide[i + 1]) >= 0xDC00 &&
        uint16_t(wide[i + 1]) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (uint16_t(wide[++i]) - 0xDC00);
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace qarc::win

#endif
