#include "cli/option_value.h"

#include <limits>
#include <string>

namespace qarc {
namespace {

char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores are legal only between digits, or between a base prefix and a digit; a leading sign is skipped.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The magnitude of an unsigned number with a base prefix. Digits are checked left to right, so the first fault
// met decides between a syntax and a range error, as with any left-to-right reader of the text.
Result<uint64_t> ParseMagnitude(std::string_view text) {
  if (text.empty()) return Fail(ErrorKind::Usage, std::string(kParseError));
  std::string_view digits = text;
  unsigned base = 10;
  if (digits[0] == '0') {
    char p = digits.size() >= 3 ? Lower(digits[1]) : '\0';
    base = p == 'b' ? 2 : p == 'x' ? 16 : 8;
    digits.remove_prefix(p == 'b' || p == 'o' || p == 'x' ? 2 : 1);
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : digits) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return Fail(ErrorKind::Usage, std::string(kParseError));
    }
    if (d >= base) return Fail(ErrorKind::Usage, std::string(kParseError));
    if (n >= cutoff) return Fail(ErrorKind::Usage, std::string(kOutOfRange));
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) return Fail(ErrorKind::Usage, std::string(kOutOfRange));
    n = n1;
  }
  if (underscores && !UnderscoresOK(text)) return Fail(ErrorKind::Usage, std::string(kParseError));
  return n;
}

}  // namespace

Result<int64_t> ParseWholeNumber(std::string_view text) {
  if (text.empty()) return Fail(ErrorKind::Usage, std::string(kParseError));
  bool negative = false;
  std::string_view rest = text;
  if (rest[0] == '+' || rest[0] == '-') {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  Result<uint64_t> magnitude = ParseMagnitude(rest);
  if (!magnitude) return Forward(magnitude);
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|
  if (!negative && *magnitude >= kLimit) return Fail(ErrorKind::Usage, std::string(kOutOfRange));
  if (negative && *magnitude > kLimit) return Fail(ErrorKind::Usage, std::string(kOutOfRange));
  // Two's-complement negation of the magnitude; exact for every value down to INT64_MIN.
  return negative ? static_cast<int64_t>(uint64_t{0} - *magnitude) : static_cast<int64_t>(*magnitude);
}

Result<bool> ParseSwitch(std::string_view text) {
  for (std::string_view on : {"1", "t", "T", "true", "TRUE", "True"})
    if (text == on) return true;
  for (std::string_view off : {"0", "f", "F", "false", "FALSE", "False"})
    if (text == off) return false;
  return Fail(ErrorKind::Usage, std::string(kParseError));
}

}  // namespace qarc
