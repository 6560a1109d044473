// Parity multiply-accumulate with the GFNI affine instruction on AVX-512 processors. Multiplication by a constant
// c is a linear map over GF(2), so one 8 × 8 bit matrix per coefficient turns c ⊗ x into a single instruction for
// 64 bytes — in any field, including ours (0x11D), unlike the instruction's own multiply (0x11B).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qarc {

// True when this processor and build can run gfniEncode.
bool gfniAvailable();

// The bit matrix of x ↦ c ⊗ x in the layout of the affine instruction (byte 7 − i selects output bit i).
uint64_t gfniMatrixFor(uint8_t c);

// parity[i][b] = ⊕_j c[i][j] ⊗ data[j][b] for b < len, with matrices[i × k + j] = gfniMatrixFor(c[i][j]).
// Only callable when gfniAvailable().
void gfniEncode(size_t len, int k, int p, const uint64_t* matrices, const uint8_t* const* data, uint8_t* const* parity);

}  // namespace qarc
