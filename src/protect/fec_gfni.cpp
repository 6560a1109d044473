/*
 * Multiplies data shards by a coefficient matrix and sums the products, 64 bytes per instruction,
 * after each coefficient has been turned into a bit matrix. Output rows are handled in groups; in
 * each group a wide loop covers whole blocks of columns and a masked loop continues from the
 * column where it stopped. The decoder runs the same routine over its check matrix to get
 * syndromes.
 */
#include "protect/fec_gfni.h"

#include "protect/gf256.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QARC_HAVE_GFNI_KERNEL 1
#endif

namespace qarc {

uint64_t gfniMatrixFor(uint8_t c) {
  const uint8_t* times = gf256::MulRow(c);
  uint64_t m = 0;
  for (int i = 0; i < 8; ++i) {
    unsigned row = 0;  // bit b: bit i of c ⊗ x^b
    for (int b = 0; b < 8; ++b) row |= ((times[1u << b] >> i) & 1u) << b;
    // For c = 1 row i is 1 << i, which gives 0x0102040810204080.
    m |= uint64_t(row) << (8 * (7 - i));
  }
  return m;
}

#if QARC_HAVE_GFNI_KERNEL
namespace {

// The attribute enables these instructions per function, whatever the build's baseline, so callers
// must check gfniAvailable() first.
#define QARC_GFNI_TARGET __attribute__((target("avx512f,avx512bw,gfni")))

// R parity rows over V × 64 columns per step: 24 accumulators stay in registers, each data vector is used R times
// and each broadcast matrix V times. Returns the number of columns done (a multiple of 64 × V).
template <int R, int V>
QARC_GFNI_TARGET size_t blockedRows(size_t len, int k, const uint64_t* m, const uint8_t* const* data, uint8_t* const* out) {
  size_t pos = 0;
  for (; pos + 64 * V <= len; pos += 64 * V) {
    __m512i acc[R][V];
#pragma GCC unroll 32
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) acc[r][v] = _mm512_setzero_si512();
    for (int j = 0; j < k; ++j) {
      __m512i d[V];
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) d[v] = _mm512_loadu_si512(data[j] + pos + 64 * v);
#pragma GCC unroll 32
      for (int r = 0; r < R; ++r) {
        const __m512i mat = _mm512_set1_epi64(static_cast<long long>(m[size_t(r) * size_t(k) + size_t(j)]));
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v)
          acc[r][v] = _mm512_xor_si512(acc[r][v], _mm512_gf2p8affine_epi64_epi8(d[v], mat, 0));
      }
    }
#pragma GCC unroll 32
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) _mm512_storeu_si512(out[r] + pos + 64 * v, acc[r][v]);
  }
  return pos;
}

// The columns from `pos` to `len`, 64 at a time with masked loads and stores for the last partial vector.
template <int R>
QARC_GFNI_TARGET void maskedRows(size_t pos, size_t len, int k, const uint64_t* m, const uint8_t* const* data,
                                 uint8_t* const* out) {
  for (; pos < len; pos += 64) {
    const size_t n = len - pos < 64 ? len - pos : 64;
    // A shift by 64 would be undefined, so the full vector has its own case; n = 3 gives 0b111.
    const __mmask64 mask = n == 64 ? ~__mmask64(0) : ((__mmask64(1) << n) - 1);
    __m512i acc[R];
#pragma GCC unroll 32
    for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_si512();
    for (int j = 0; j < k; ++j) {
      const __m512i d = _mm512_maskz_loadu_epi8(mask, data[j] + pos);
#pragma GCC unroll 32
      for (int r = 0; r < R; ++r) {
        const __m512i mat = _mm512_set1_epi64(static_cast<long long>(m[size_t(r) * size_t(k) + size_t(j)]));
        acc[r] = _mm512_xor_si512(acc[r], _mm512_gf2p8affine_epi64_epi8(d, mat, 0));
      }
    }
#pragma GCC unroll 32
    // Bytes past `len` stay untouched: when a band is split over two threads, they belong to the
    // other share's syndromes.
    for (int r = 0; r < R; ++r) _mm512_mask_storeu_epi8(out[r] + pos, mask, acc[r]);
  }
}

template <int R, int V>
void rowGroup(size_t len, int k, const uint64_t* m, const uint8_t* const* data, uint8_t* const* out) {
  // With len = 1000 and V = 4 the wide loop stops at 768; the masked loop then does three full
  // vectors and one of 40 bytes.
  maskedRows<R>(blockedRows<R, V>(len, k, m, data, out), len, k, m, data, out);
}

}  // namespace

bool gfniAvailable() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("gfni");
  }();
  return available;
}

void gfniEncode(size_t len, int k, int p, const uint64_t* matrices, const uint8_t* const* data, uint8_t* const* parity) {
  int r = 0;
  // Six rows by four vectors take 24 accumulators, 4 data vectors and 1 matrix, 29 of the 32
  // vector registers. For p = 10 the groups are 6, 3 and 1.
  for (; r + 6 <= p; r += 6) rowGroup<6, 4>(len, k, matrices + size_t(r) * size_t(k), data, parity + r);
  for (; r + 3 <= p; r += 3) rowGroup<3, 4>(len, k, matrices + size_t(r) * size_t(k), data, parity + r);
  for (; r < p; ++r) rowGroup<1, 4>(len, k, matrices + size_t(r) * size_t(k), data, parity + r);
}

#else

// With false here the matrix builders leave `affine` empty, which sends syndromes to ISA-L instead
// of the empty stub below.
bool gfniAvailable() { return false; }
void gfniEncode(size_t, int, int, const uint64_t*, const uint8_t* const*, uint8_t* const*) {}

#endif

}  // namespace qarc
