// The secure random source and version-4 UUIDs. Tests may replace the source to fix salts, nonces and UUIDs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

namespace qarc {

// Fills `out` from the operating system's CSPRNG (OpenSSL RAND_bytes). A failure of the source is treated as
// impossible to recover from: the process stops with a fatal diagnostic, so a partly filled buffer is never used.
void SecureRandom(std::span<uint8_t> out);

// 16 random bytes with byte 6 = (b6 & 0x0F) | 0x40 and byte 8 = (b8 & 0x3F) | 0x80. Drawn from the source in
// blocks of many UUIDs per thread (a test source: one draw per UUID).
std::array<uint8_t, 16> NewUUIDv4();

// Test seam: replaces the source until reset with an empty function. Not thread-safe against concurrent draws.
using RandomSourceFn = std::function<void(std::span<uint8_t>)>;
void SetRandomSourceForTesting(RandomSourceFn fn);

}  // namespace qarc
