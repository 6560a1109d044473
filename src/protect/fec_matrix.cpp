#include "protect/fec_matrix.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <new>

#include "base/memory.h"
#include "protect/fec.h"
#include "protect/fec_gfni.h"
#include "protect/gf256.h"

namespace qarc {
namespace {

constexpr int kShards = MaxFECLibShards;

// dst ^= c ⊗ src over n bytes.
void mulAddRow(uint8_t* dst, const uint8_t* src, uint8_t c, int n) {
  const uint8_t* m = gf256::MulRow(c);
  for (int i = 0; i < n; ++i) dst[i] ^= m[src[i]];
}

// Inverse of the k × k Vandermonde matrix T[r][c] = r^c on the distinct elements 0…k−1, returned row-major.
// Column j of T⁻¹ holds the coefficients of the Lagrange basis polynomial L_j(x) = Q_j(x) / Q_j(j), where
// Q_j(x) = M(x) / (x − j) and M(x) = ∏_m (x − m): then (T × T⁻¹)[r][j] = L_j(r), which is 1 for r = j and 0
// otherwise. This takes O(k²) field operations where elimination would take O(k³). Subtraction is exclusive or.
Bytes invertTopVandermonde(int k) {
  // M(x), coefficients m[0…k] from the constant term up.
  Bytes m(size_t(k) + 1, 0);
  m[0] = 1;
  for (int root = 0; root < k; ++root) {
    const uint8_t* times = gf256::MulRow(uint8_t(root));
    for (int i = root + 1; i > 0; --i) m[size_t(i)] = m[size_t(i) - 1] ^ times[m[size_t(i)]];
    m[0] = times[m[0]];
  }
  Bytes inv(size_t(k) * k);
  Bytes q(static_cast<size_t>(k));
  for (int j = 0; j < k; ++j) {
    // Synthetic division of M by (x − j); M(j) = 0 leaves no remainder.
    const uint8_t* times = gf256::MulRow(uint8_t(j));
    q[size_t(k) - 1] = m[size_t(k)];
    for (int i = k - 1; i > 0; --i) q[size_t(i) - 1] = m[size_t(i)] ^ times[q[size_t(i)]];
    uint8_t atJ = 0;  // Q_j(j) by Horner's rule; non-zero because the elements are distinct
    for (int i = k - 1; i >= 0; --i) atJ = times[atJ] ^ q[size_t(i)];
    const uint8_t* scale = gf256::MulRow(gf256::Inv(atJ));
    for (int c = 0; c < k; ++c) inv[size_t(c) * k + j] = scale[q[size_t(c)]];
  }
  return inv;
}

}  // namespace

ParityMatrix buildParityMatrix(int k) {
  ParityMatrix m;
  m.k = k;
  m.p = kShards - k;
  const Bytes inv = invertTopVandermonde(k);
  // E[k+i] = V[k+i] × T⁻¹: accumulate the rows of T⁻¹ weighted by the powers of the element k+i.
  m.rows.assign(size_t(m.p) * k, 0);
  for (int i = 0; i < m.p; ++i) {
    uint8_t* out = &m.rows[size_t(i) * k];
    const uint8_t r = uint8_t(k + i);
    for (int c = 0; c < k; ++c) mulAddRow(out, &inv[size_t(c) * k], gf256::Pow(r, unsigned(c)), k);
  }
  m.gftbls.resize(size_t(32) * k * m.p);
  ec_init_tables(k, m.p, m.rows.data(), m.gftbls.data());
  if (gfniAvailable()) {
    m.affine.resize(m.rows.size());
    for (size_t i = 0; i < m.rows.size(); ++i) m.affine[i] = gfniMatrixFor(m.rows[i]);
  }
  return m;
}

Result<std::shared_ptr<const ParityMatrix>> parityMatrixFor(int k) {
  static std::mutex mu;
  static std::array<std::shared_ptr<const ParityMatrix>, kShards> cache;
  if (k < 1 || k >= kShards) return Fail("invalid number of data shards: " + std::to_string(k));
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = cache[size_t(k)];
  if (!slot) {
    auto built = GuardAllocation([&]() -> Result<std::shared_ptr<const ParityMatrix>> {
      return std::make_shared<const ParityMatrix>(buildParityMatrix(k));
    }, "out of memory: cannot build the parity matrix");
    if (!built) return Forward(built);
    slot = std::move(*built);
  }
  return slot;
}

Bytes encodingMatrixRow(int k, int r) {
  Bytes row(size_t(k), 0);
  if (r < k) {
    row[size_t(r)] = 1;
    return row;
  }
  auto m = parityMatrixFor(k);
  if (m) std::copy_n(&(*m)->rows[size_t(r - k) * k], k, row.begin());
  return row;
}

}  // namespace qarc
