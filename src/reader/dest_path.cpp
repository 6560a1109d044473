#include "reader/dest_path.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/fs.h"
#include "base/quote.h"

namespace qarc {
namespace {

Error unsafePath(std::string_view entryPath) {
  return Error(ErrorKind::Corrupt, "unsafe path: " + QuoteText(entryPath));
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9 and LPT1-9 (and, since Windows 10, COM and LPT with a superscript
// 1, 2 or 3), with or without an extension or trailing blanks, any case: names that open a device.
bool isReservedWindowsName(std::string_view element) {
  std::string_view stem = element.substr(0, element.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string s;
  for (char c : stem) s += lower(c);
  static constexpr std::array<std::string_view, 6> kPlain = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  if (std::find(kPlain.begin(), kPlain.end(), s) != kPlain.end()) return true;
  if (s.size() < 4 || !(s.starts_with("com") || s.starts_with("lpt"))) return false;
  const std::string_view digit = std::string_view(s).substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  return digit == "\xc2\xb9" || digit == "\xc2\xb2" || digit == "\xc2\xb3";  // U+00B9, U+00B2, U+00B3
}

// Windows drops a trailing dot or blank of an element ("a." and "a" are one file, "..." is the directory itself):
// such an element would not name what it says.
bool changedByWindows(std::string_view element) {
  return !element.empty() && (element.back() == '.' || element.back() == ' ');
}

// The elements of a cleaned relative path; true when none of them is refused by the Windows rules.
bool windowsElementsAllowed(std::string_view cleaned) {
  size_t i = 0;
  while (i <= cleaned.size()) {
    size_t j = cleaned.find('/', i);
    if (j == std::string_view::npos) j = cleaned.size();
    const std::string_view element = cleaned.substr(i, j - i);
    if (isReservedWindowsName(element) || changedByWindows(element)) return false;
    i = j + 1;
  }
  return true;
}

// Splits a Windows volume prefix ("C:" or "//server/share") off `path` (already using "/" separators).
std::string_view windowsVolume(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) return path.substr(0, 2);
  if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    size_t server = path.find('/', 2);
    if (server == std::string_view::npos) return path;
    size_t share = path.find('/', server + 1);
    return path.substr(0, share == std::string_view::npos ? path.size() : share);
  }
  return {};
}

std::string toSlashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

Result<std::string> destinationRelative(std::string_view entryPath, PathRules rules) {
  if (entryPath.empty() || entryPath.find('\0') != std::string_view::npos) return Fail(unsafePath(entryPath));
  const bool windows = rules == PathRules::Windows;
  std::string rel = windows ? toSlashes(entryPath) : std::string(entryPath);
  if (rel[0] == '/') return Fail(unsafePath(entryPath));
  if (windows && rel.find(':') != std::string::npos) return Fail(unsafePath(entryPath));  // drive or stream name

  // Cleaning the relative part alone decides containment: the join stays strictly inside destDir exactly when the
  // cleaned relative path is neither "." nor starts with a ".." element.
  std::string cleaned = fs::Clean(rel);
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) return Fail(unsafePath(entryPath));
  if (windows && !windowsElementsAllowed(cleaned)) return Fail(unsafePath(entryPath));
  return cleaned;
}

Result<std::string> destinationPath(std::string_view destDir, std::string_view entryPath, PathRules rules) {
  auto relative = destinationRelative(entryPath, rules);
  if (!relative) return Forward(relative);
  const std::string& cleaned = *relative;
  const bool windows = rules == PathRules::Windows;
  if (!windows) return fs::Join(destDir, cleaned);
  std::string dir = toSlashes(destDir);
  std::string volume(windowsVolume(dir));
  std::string joined = volume + fs::Join(dir.substr(volume.size()), cleaned);
  std::replace(joined.begin(), joined.end(), '/', '\\');
  return joined;
}

}  // namespace qarc
