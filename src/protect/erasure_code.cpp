/*
 * Computes parity shards from data shards and recovers lost shards from the survivors, using
 * ISA-L's arithmetic over GF(2^8). For prepares the coefficients and multiply tables once, and
 * Encode only reads them. Rebuild derives a second set of tables for the given losses and keeps it
 * in the object, so calls with the same list skip the matrix inversion, and concurrent Rebuild
 * calls must not share one object.
 */
#include "protect/erasure_code.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <array>

#include "base/memory.h"
#include "protect/fec.h"
#include "protect/fec_matrix.h"

namespace qarc {

Result<ErasureCode> ErasureCode::For(int n, int r) {
  if (n < 1 || r < 1 || n + r > MaxFECLibShards)
    return Fail("invalid shard counts: " + std::to_string(n) + " data, " + std::to_string(r) + " parity");
  // n + r within the limit means k is at least n, so each parity row has the n columns needed. For
  // n = 10 and r = 3, k is 252 and the first 10 coefficients of each row are copied.
  const int k = MaxFECLibShards - r;
  auto matrix = parityMatrixFor(k);
  if (!matrix) return Forward(matrix);
  return GuardAllocation([&]() -> Result<ErasureCode> {
    ErasureCode code(n, r);
    code.rows_.resize(size_t(r) * size_t(n));
    for (int i = 0; i < r; ++i)
      std::copy_n(&(*matrix)->rows[size_t(i) * size_t(k)], n, &code.rows_[size_t(i) * size_t(n)]);
    code.tables_.resize(size_t(32) * size_t(n) * size_t(r));
    ec_init_tables(n, r, code.rows_.data(), code.tables_.data());
    return code;
  }, "out of memory: cannot build the parity matrix");
}

// The length is passed to ISA-L as an int, so `len` must fit in one.
void ErasureCode::Encode(size_t len, const uint8_t* const* data, uint8_t* const* parity) const {
  if (len == 0) return;
  // ISA-L only reads its sources and tables; its interface is not const-qualified.
  ec_encode_data(int(len), n_, r_, const_cast<uint8_t*>(tables_.data()), const_cast<uint8_t**>(data),
                 const_cast<uint8_t**>(parity));
}

// The shards' generator: row i < n is the unit row of data shard i, row n + q the parity row q. The lost shards are
// the rows of the generator times the inverse of the n surviving rows chosen, applied to those survivors.
Status ErasureCode::Rebuild(size_t len, uint8_t* const* shards, std::span<const int> lost) {
  const int total = n_ + r_;
  if (lost.empty()) return Ok();
  if (int(lost.size()) > r_)
    return Fail(std::to_string(lost.size()) + " lost shards; the parity rebuilds at most " + std::to_string(r_));
  std::array<bool, MaxFECLibShards> isLost{};
  for (int l : lost) {
    if (l < 0 || l >= total || isLost[size_t(l)]) return Fail("invalid list of lost shards");
    isLost[size_t(l)] = true;
  }
  const std::vector<int> pattern(lost.begin(), lost.end());
  // The comparison includes order, because the tables hold one output row per entry of `lost`: {1,
  // 4} and {4, 1} are different patterns.
  if (pattern != lastLost_) {
    std::vector<int> sources;
    // At most r losses leave at least n survivors. With n = 4, r = 2 and shards 1 and 4 lost, the
    // sources are 0, 2, 3 and 5.
    for (int i = 0; i < total && int(sources.size()) < n_; ++i)
      if (!isLost[size_t(i)]) sources.push_back(i);
    auto generatorRow = [&](int row, uint8_t* out) {
      if (row < n_) {
        std::fill_n(out, n_, uint8_t(0));
        out[row] = 1;
      } else {
        std::copy_n(&rows_[size_t(row - n_) * size_t(n_)], n_, out);
      }
    };
    const size_t nn = size_t(n_);
    Bytes chosen(nn * nn), inverse(nn * nn);
    for (size_t i = 0; i < nn; ++i) generatorRow(sources[i], &chosen[i * nn]);
    if (gf_invert_matrix(chosen.data(), inverse.data(), n_) != 0) return Fail("the parity matrix is singular");
    Bytes decode(pattern.size() * nn, 0);
    Bytes row(nn);
    for (size_t e = 0; e < pattern.size(); ++e) {
      generatorRow(pattern[e], row.data());
      uint8_t* out = &decode[e * nn];
      for (size_t j = 0; j < nn; ++j) {
        if (row[j] == 0) continue;
        // Addition in this field is XOR. A lost data shard has a single 1 in its row, so its
        // result is just one row of the inverse; a lost parity shard combines several.
        for (size_t c = 0; c < nn; ++c) out[c] ^= gf_mul(row[j], inverse[j * nn + c]);
      }
    }
    lastTables_.assign(size_t(32) * nn * pattern.size(), 0);
    ec_init_tables(n_, int(pattern.size()), decode.data(), lastTables_.data());
    lastSources_ = std::move(sources);
    lastLost_ = pattern;
  }
  if (len == 0) return Ok();
  std::array<uint8_t*, MaxFECLibShards> in{}, out{};
  // Inputs must follow the order in which the sources were chosen, since the columns of the tables
  // do. The buffers of lost shards are only written, so their old contents do not matter.
  for (size_t i = 0; i < lastSources_.size(); ++i) in[i] = shards[lastSources_[i]];
  for (size_t e = 0; e < pattern.size(); ++e) out[e] = shards[pattern[e]];
  ec_encode_data(int(len), n_, int(pattern.size()), lastTables_.data(), in.data(), out.data());
  return Ok();
}

}  // namespace qarc
