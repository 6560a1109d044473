// Reed–Solomon parity over GF(2^8)/0x11D: a systematic code of 255 shards, k data and p parity, with the
// encoding matrix E = V × T⁻¹ (V[r][c] = r^c, T = rows 0..k-1 of V). The parity bytes are part of the format.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/environment.h"
#include "base/error.h"

namespace qarc {

constexpr int MaxFECLibShards = 255;
constexpr int MaxFECShards = 254;
constexpr int MinFECShards = 1;
// The levels the format defines: parity read back at a higher level is a damaged header, not a code to decode.
constexpr uint8_t kMaxFECLevel = 50;

// p = clamp(floor(level * 254 / 100), 1, 254), k = 255 - p (level >= 1).
int parityShardsCount(uint8_t fecLevel);
int dataShardsCount(uint8_t fecLevel);

// Parity of `data` at `fecLevel`: p shards of s = ceil(L / k) bytes each, concatenated. Empty for empty data or
// level 0. Every kernel gives the same bytes (base/environment.h).
Result<Bytes> CreateFEC(ByteSpan data, uint8_t fecLevel, ParityKernel kernel = ParityKernel::Fastest);

}  // namespace qarc
