/*
 * Streams both compact types without copying their values.
 */
#include "base/compact_text.h"

#include <ostream>

namespace qarc {

std::ostream& operator<<(std::ostream& os, const CompactText& t) { return os << t.view(); }

std::ostream& operator<<(std::ostream& os, const CompactBytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  os << '{';
  // High nibble first: bytes 0A FF print as { 0a ff }, none as { }.
  for (uint8_t v : b) os << ' ' << kHex[v >> 4] << kHex[v & 15];
  return os << " }";
}

}  // namespace qarc
