#include "format/crc32.h"

#include <isa-l/crc.h>

#include <climits>

namespace qarc {

uint32_t Crc32Update(uint32_t crc, ByteSpan data) {
  // ISA-L's gzip CRC takes and returns the finished (complemented) value, so it chains directly.
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    uint64_t piece = n > (1ull << 30) ? (1ull << 30) : n;
    crc = crc32_gzip_refl(crc, p, piece);
    p += piece;
    n -= piece;
  }
  return crc;
}

uint32_t Crc32Compute(ByteSpan data) { return Crc32Update(0, data); }

}  // namespace qarc
