// CRC-32 of the reflected IEEE polynomial 0xEDB88320, register preset to all ones and complemented at the end
// (the CRC of zlib, gzip and PNG). Check value: "123456789" -> 0xCBF43926.
#pragma once

#include <cstdint>

#include "base/bytes.h"

namespace qarc {

uint32_t Crc32Compute(ByteSpan data);
// Continues a CRC: Crc32Update(Crc32Compute(a), b) == Crc32Compute(a ‖ b); Crc32Update(0, x) == Crc32Compute(x).
uint32_t Crc32Update(uint32_t crc, ByteSpan data);

}  // namespace qarc
