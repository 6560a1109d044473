// The parity code with any shard counts: n data shards and r parity shards (n ≥ 1, r ≥ 1, n + r ≤ 255), the
// systematic code of 255 shards with k = 255 − r data shards whose shards n…k−1 are all zero. The parity of a
// shard set is thus the bytes CreateFEC's construction gives for k, over the n shards and k − n zero shards; the
// zero shards are known, so the code corrects any r lost shards of the n + r (every square submatrix of the
// parity rows is invertible: the code is maximum distance separable).
//
// Every byte position of the shards is a codeword on its own: a caller codes byte ranges of the shards, any length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace qarc {

class ErasureCode {
 public:
  // Fails for shard counts outside the ranges above, or when memory runs out.
  static Result<ErasureCode> For(int n, int r);

  int n() const { return n_; }
  int r() const { return r_; }

  // The r parity shards of `len` bytes each from the n data shards.
  void Encode(size_t len, const uint8_t* const* data, uint8_t* const* parity) const;

  // Rebuilds in place the shards numbered in `lost` (data shards 0…n−1, parity shards n…n+r−1; at most r of them,
  // distinct) from the others: `shards` holds n + r pointers to `len` bytes each. Fails when more than r are lost.
  Status Rebuild(size_t len, uint8_t* const* shards, std::span<const int> lost);

 private:
  ErasureCode(int n, int r) : n_(n), r_(r) {}
  int n_ = 0;
  int r_ = 0;
  Bytes rows_;    // r × n parity coefficients: rows k…k+r−1 of E for k = 255 − r, columns 0…n−1
  Bytes tables_;  // ISA-L's multiply tables of rows_
  // The decoding of the last pattern of lost shards, kept for the next call with the same pattern.
  std::vector<int> lastLost_;
  std::vector<int> lastSources_;
  Bytes lastTables_;
};

}  // namespace qarc
