// The encoding matrix of the parity code for k data shards (1 ≤ k ≤ 254), and its per-run cache.
//
// E = V × T⁻¹ over GF(2^8)/0x11D, 255 rows by k columns, where V[r][c] = r^c (r the element with byte value r,
// r^0 = 1 even for r = 0) and T is rows 0…k−1 of V. Rows 0…k−1 of E are the identity (the code is systematic);
// rows k…254 hold the parity coefficients. The matrix depends only on k, so it is built once per k and reused.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace qarc {

struct ParityMatrix {
  int k = 0;  // data shards (columns)
  int p = 0;  // parity shards: rows k…254 of E
  Bytes rows;     // p × k coefficients, row-major: rows[i × k + j] = E[k + i][j]
  Bytes gftbls;   // the multiply tables of `rows` in the layout of ISA-L's ec_init_tables (32 × k × p bytes)
  std::vector<uint64_t> affine;  // p × k bit matrices of `rows` for the GFNI kernel (empty without GFNI)
};

// Builds the parity rows of E for k without the cache.
ParityMatrix buildParityMatrix(int k);

// The cached matrix for k, built on first use; safe to call from several threads. Fails only when memory runs out.
Result<std::shared_ptr<const ParityMatrix>> parityMatrixFor(int k);

// Row r (0…254) of E for k: the identity's row below k, a parity row from k on.
Bytes encodingMatrixRow(int k, int r);

}  // namespace qarc
