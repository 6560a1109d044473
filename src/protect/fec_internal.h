// Internals of the parity code, visible to its tests and benchmarks.
#pragma once

#include "base/bytes.h"
#include "base/environment.h"
#include "base/error.h"

namespace qarc {

struct ParityMatrix;

// The parity of `length` bytes at `data` cut into m.k shards of `shardSize` bytes (zero beyond `length`):
// m.p shards of `shardSize` bytes written back to back at `parity`, computed by `kernel`.
void encodeParity(const uint8_t* data, size_t length, size_t shardSize, const ParityMatrix& m, uint8_t* parity,
                  ParityKernel kernel);

// The parity of `data` for k data shards (1 ≤ k ≤ 254) and p = 255 − k parity shards: p × ⌈L / k⌉ bytes.
// CreateFEC is this with k taken from the level; levels reach only some values of k, tests reach them all.
Result<Bytes> createParity(ByteSpan data, int k, ParityKernel kernel = ParityKernel::Fastest);

// The decoder's check matrix H[i][j] = X_j^(i+1) for p parity shards, row-major (p × 255): fec_repair.h.
Bytes checkMatrixRows(int p);

}  // namespace qarc
