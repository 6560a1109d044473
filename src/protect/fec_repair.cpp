#include "protect/fec_repair.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "base/memory.h"
#include "base/workers.h"
#include "protect/fec.h"
#include "protect/fec_gfni.h"
#include "protect/fec_internal.h"
#include "protect/gf256.h"

namespace qarc {
namespace {

constexpr int kShards = MaxFECLibShards;
// 255 shards of this many columns (about 32 MiB) are held at once.
constexpr size_t kBandColumns = size_t(128) << 10;
// Bands narrower than this are not worth a second thread.
constexpr size_t kThreadedMinColumns = size_t(16) << 10;
// The window search (ColumnDecoder::searchWindows) costs up to a couple of hundred decodings of a column. Where it
// keeps failing (random parity, damage beyond any window) it is given up for the rest of a segment of this many
// columns after kWindowMisses failures, so that a pass stays within a small multiple of the syndromes' cost. Segments
// are counted in absolute columns over the whole pass and never straddle two threads' shares, so the outcome is the
// same however the columns are banded and shared.
constexpr size_t kWindowSegment = size_t(4) << 10;
constexpr int kWindowMisses = 8;
static_assert(kThreadedMinColumns >= 2 * kWindowSegment);

// exp/log of GF(2^8)/0x11D with generator 2; exp doubled so that sums of two logs need no reduction.
struct Field {
  std::array<uint8_t, 512> exp{};
  std::array<int, 256> log{};
  Field() {
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[size_t(i)] = exp[size_t(i) + 255] = uint8_t(x);
      log[x] = i;
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    exp[510] = exp[0];
    exp[511] = exp[1];
  }
  uint8_t Mul(uint8_t a, uint8_t b) const { return a && b ? exp[size_t(log[a] + log[b])] : 0; }
  uint8_t Div(uint8_t a, uint8_t b) const { return a ? exp[size_t(log[a] + 255 - log[b])] : 0; }
  uint8_t Inv(uint8_t a) const { return exp[size_t(255 - log[a])]; }
};

const Field& field() {
  static const Field f;
  return f;
}

uint8_t locator(int j) { return uint8_t(j ^ 0xFF); }

// The check matrix H[i][j] = X_j^(i+1) for one p, with its multiply tables (ISA-L layout and GFNI bit matrices).
struct CheckMatrix {
  int p = 0;
  Bytes rows;    // p × 255, row-major
  Bytes gftbls;  // ec_init_tables(255, p, rows)
  std::vector<uint64_t> affine;
};

}  // namespace

Bytes checkMatrixRows(int p) {
  const Field& f = field();
  Bytes rows(size_t(p) * kShards);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < kShards; ++j)
      rows[size_t(i) * kShards + size_t(j)] = f.exp[size_t((i + 1) * f.log[locator(j)] % 255)];
  return rows;
}

namespace {

Result<std::shared_ptr<const CheckMatrix>> checkMatrixFor(int p) {
  static std::mutex mu;
  static std::array<std::shared_ptr<const CheckMatrix>, kShards> cache;
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = cache[size_t(p)];
  if (!slot) {
    auto built = GuardAllocation([&]() -> Result<std::shared_ptr<const CheckMatrix>> {
      auto m = std::make_shared<CheckMatrix>();
      m->p = p;
      m->rows = checkMatrixRows(p);
      m->gftbls.resize(size_t(32) * kShards * size_t(p));
      ec_init_tables(kShards, p, m->rows.data(), m->gftbls.data());
      if (gfniAvailable()) {
        m->affine.resize(m->rows.size());
        for (size_t i = 0; i < m->rows.size(); ++i) m->affine[i] = gfniMatrixFor(m->rows[i]);
      }
      return std::shared_ptr<const CheckMatrix>(std::move(m));
    }, "out of memory: cannot build the check matrix");
    if (!built) return Forward(built);
    slot = std::move(*built);
  }
  return slot;
}

// Syndromes of `len` columns: syn[i][b] = ⊕_j H[i][j] ⊗ shard_j[b].
void syndromes(const CheckMatrix& m, ParityKernel kernel, size_t len, const uint8_t* const* shards,
               uint8_t* const* syn) {
  if (!m.affine.empty() && kernel == ParityKernel::Fastest) {
    gfniEncode(len, kShards, m.p, m.affine.data(), shards, syn);
  } else {
    // ISA-L only reads its sources and tables; its interface is not const-qualified.
    ec_encode_data(int(len), kShards, m.p, const_cast<uint8_t*>(m.gftbls.data()), const_cast<uint8_t**>(shards),
                   const_cast<uint8_t**>(syn));
  }
}

// One correction of a column: shard j gets value ^= delta.
struct Fix {
  int shard;
  uint8_t delta;
};

// Decodes single columns. Keeps the last error positions it found: damage in a burst hits the same shards in
// neighbouring columns, and solving for known positions is far cheaper than searching for them. A solution found
// that way is accepted only under the decoder's own bound, so it is the one the full decoder would give.
class ColumnDecoder {
 public:
  explicit ColumnDecoder(const CheckMatrix& m) : m_(m), p_(m.p) {}

  // `syn`: the column's p syndromes. `erased`: shards known to be bad. Shards j with padFrom ≤ j < k hold known
  // zeros. On success `fixes` holds the non-zero corrections.
  // `windowMisses`: the failed window searches so far in the column's segment of columns.
  //
  // A solution found with the erasures is unique only among the patterns that lie within them (2·unlocated + f ≤ p);
  // when the damage lies elsewhere (in the parity, in another file), one of those patterns can still match every
  // syndrome, more often the more positions are erased. So a located solution of more than p/2 symbols stands only
  // when the decoding without erasures finds none of fewer than p/2: that one is the unique codeword within the
  // code's half distance, and a column with fewer than p/2 damaged shards is never turned into a wrong codeword,
  // whatever the erasures mark. At exactly p/2 symbols (p even) neither solution has a syndrome left to confirm it,
  // and the located one is kept.
  bool Decode(const uint8_t* syn, const std::vector<int>& erased, int padFrom, int k, std::vector<Fix>& fixes,
              uint8_t& windowMisses) {
    const int f = int(erased.size());
    usedErasures_ = false;
    bool located = false;
    if (f > 0 && f <= p_) {
      located = tryCached(syn, erased, padFrom, k, fixes) ||
                (full(syn, erased, padFrom, k, fixes) && remember(fixes, erased));
    } else if (f > p_ && p_ > kWindowMargin && windowMisses < kWindowMisses) {
      located = searchWindows(syn, erased, padFrom, k, fixes);
      if (!located) ++windowMisses;
    }
    // Within p/2 symbols the decoding without erasures gives the same solution.
    if (located && 2 * int(fixes.size()) <= p_) return true;
    // After a located solution the cached positions hold it, and solving on them gives it again.
    std::vector<Fix>& plain = located ? plain_ : fixes;
    const bool cached = !located && tryCached(syn, {}, padFrom, k, plain);
    const bool found = cached || full(syn, {}, padFrom, k, plain);
    if (found && (!located || 2 * int(plain.size()) < p_)) {
      if (!cached) remember(plain, {});
      if (located) fixes.swap(plain);
      return true;
    }
    usedErasures_ = located;
    return located;
  }

  // Whether the last successful Decode needed the erasures: its solution lies beyond what decoding without them
  // reaches.
  bool UsedErasures() const { return usedErasures_; }

 private:
  // More positions are marked than the parity can fill (a failing file wider than p shards in a column): the damage
  // is sought inside windows of p − kWindowMargin consecutive marked positions, and a solution is accepted only when
  // it lies wholly inside its window, so that kWindowMargin syndromes stay as checks. A window that does not hold
  // the damage then passes them by chance once in 256^kWindowMargin.
  static constexpr int kWindowMargin = 6;

  bool searchWindows(const uint8_t* syn, const std::vector<int>& erased, int padFrom, int k, std::vector<Fix>& fixes) {
    const int width = p_ - kWindowMargin;
    if (!cached_.empty() && int(cached_.size()) <= width &&
        std::all_of(cached_.begin(), cached_.end(),
                    [&](int j) { return std::binary_search(erased.begin(), erased.end(), j); }) &&
        tryCached(syn, cached_, padFrom, k, fixes))
      return true;
    std::vector<int> window;
    for (size_t start = 0; start + size_t(width) <= erased.size(); ++start) {
      window.assign(erased.begin() + ptrdiff_t(start), erased.begin() + ptrdiff_t(start) + width);
      if (full(syn, window, padFrom, k, fixes, /*maxUnlocated=*/0)) {
        std::vector<int> found;
        for (const Fix& x : fixes) found.push_back(x.shard);
        std::sort(found.begin(), found.end());
        if (found != cached_) setCache(std::move(found));
        return true;
      }
    }
    return false;
  }

  bool remember(const std::vector<Fix>& fixes, const std::vector<int>& erased) {
    std::vector<int> positions;
    for (const Fix& x : fixes) positions.push_back(x.shard);
    for (int e : erased)
      if (std::find(positions.begin(), positions.end(), e) == positions.end()) positions.push_back(e);
    std::sort(positions.begin(), positions.end());
    if (positions != cached_) setCache(std::move(positions));
    return true;
  }

  // The inverse of A[i][m] = X_{P_m}^(i+1), i, m < |P| (a scaled Vandermonde matrix, invertible for distinct
  // non-zero locators), by Gauss–Jordan elimination.
  void setCache(std::vector<int> positions) {
    const Field& fd = field();
    cached_ = std::move(positions);
    const size_t n = cached_.size();
    Bytes a(n * n), inv(n * n, 0);
    for (size_t i = 0; i < n; ++i) {
      inv[i * n + i] = 1;
      for (size_t c = 0; c < n; ++c) a[i * n + c] = m_.rows[i * kShards + size_t(cached_[c])];
    }
    for (size_t c = 0; c < n; ++c) {
      size_t pivot = c;
      while (pivot < n && a[pivot * n + c] == 0) ++pivot;
      if (pivot == n) {  // cannot happen for distinct locators; drop the cache rather than trust it
        cached_.clear();
        cachedInverse_.clear();
        return;
      }
      if (pivot != c)
        for (size_t x = 0; x < n; ++x) {
          std::swap(a[pivot * n + x], a[c * n + x]);
          std::swap(inv[pivot * n + x], inv[c * n + x]);
        }
      const uint8_t scale = fd.Inv(a[c * n + c]);
      for (size_t x = 0; x < n; ++x) {
        a[c * n + x] = fd.Mul(a[c * n + x], scale);
        inv[c * n + x] = fd.Mul(inv[c * n + x], scale);
      }
      for (size_t r = 0; r < n; ++r) {
        const uint8_t factor = a[r * n + c];
        if (r == c || factor == 0) continue;
        for (size_t x = 0; x < n; ++x) {
          a[r * n + x] ^= fd.Mul(factor, a[c * n + x]);
          inv[r * n + x] ^= fd.Mul(factor, inv[c * n + x]);
        }
      }
    }
    cachedInverse_.assign(n * n, 0);
    for (size_t r = 0; r < n; ++r)
      for (size_t c = 0; c < n; ++c) cachedInverse_[c * n + r] = inv[r * n + c];
  }

  // The solution on the cached positions (and the erasures, which must be among them), when it satisfies all p
  // syndromes and the bound 2·(unlocated errors) + f ≤ p.
  bool tryCached(const uint8_t* syn, const std::vector<int>& erased, int padFrom, int k, std::vector<Fix>& fixes) {
    const size_t n = cached_.size();
    if (n == 0 || cachedInverse_.empty()) return false;
    for (int e : erased)
      if (!std::binary_search(cached_.begin(), cached_.end(), e)) return false;
    // values = inverse × syn, a column of the inverse (held column-major) per non-zero syndrome.
    values_.assign(n, 0);
    for (size_t c = 0; c < n; ++c) {
      if (syn[c] == 0) continue;
      const uint8_t* times = gf256::MulRow(syn[c]);
      const uint8_t* column = &cachedInverse_[c * n];
      for (size_t r = 0; r < n; ++r) values_[r] ^= times[column[r]];
    }
    // The first n syndromes hold by construction.
    return accept(syn, cached_, values_, erased, padFrom, k, fixes, 255, int(n));
  }

  // Checks a candidate (values at positions) against every syndrome, the padding and the bound.
  bool accept(const uint8_t* syn, const std::vector<int>& positions, const Bytes& values,
              const std::vector<int>& erased, int padFrom, int k, std::vector<Fix>& fixes, int maxUnlocated = 255,
              int fromRow = 0) {
    fixes.clear();
    int unlocated = 0;
    for (size_t c = 0; c < positions.size(); ++c) {
      if (values[c] == 0) continue;
      const int j = positions[c];
      if (j >= padFrom && j < k) return false;
      if (std::find(erased.begin(), erased.end(), j) == erased.end()) ++unlocated;
      fixes.push_back({j, values[c]});
    }
    if (2 * unlocated + int(erased.size()) > p_ || unlocated > maxUnlocated) return false;
    times_.clear();
    for (const Fix& x : fixes) times_.push_back(gf256::MulRow(x.delta));
    for (int i = fromRow; i < p_; ++i) {
      const uint8_t* h = &m_.rows[size_t(i) * kShards];
      uint8_t v = syn[i];
      for (size_t f = 0; f < fixes.size(); ++f) v ^= times_[f][h[fixes[f].shard]];
      if (v != 0) return false;
    }
    return !fixes.empty();
  }

  // out = a · S mod x^p, for `a` of degree `degA` and the p syndromes S.
  static void productModXp(const Bytes& a, int degA, const uint8_t* syn, int p, Bytes& out) {
    const Field& fd = field();
    out.assign(size_t(p), 0);
    for (int i = 0; i < p; ++i) {
      uint8_t v = 0;
      for (int m = 0; m <= std::min(i, degA); ++m) v ^= fd.Mul(a[size_t(m)], syn[i - m]);
      out[size_t(i)] = v;
    }
  }

  // Erasure-and-error decoding: Forney syndromes, Berlekamp–Massey, Chien search, Forney's values.
  bool full(const uint8_t* syn, const std::vector<int>& erased, int padFrom, int k, std::vector<Fix>& fixes,
            int maxUnlocated = 255) {
    const Field& fd = field();
    const int p = p_;
    const int f = int(erased.size());
    // Erasure locator Γ(x) = ∏ (1 + X_e x).
    Bytes& gamma = gamma_;
    gamma.assign(size_t(f) + 1, 0);
    gamma[0] = 1;
    for (int n = 0; n < f; ++n) {
      const uint8_t x = locator(erased[size_t(n)]);
      for (int i = n + 1; i > 0; --i) gamma[size_t(i)] ^= fd.Mul(gamma[size_t(i) - 1], x);
    }
    // Forney syndromes T = Γ·S mod x^p.
    Bytes& t = t_;
    productModXp(gamma, f, syn, p, t);
    // Berlekamp–Massey over T[f…p−1].
    Bytes &sigma = sigma_, &prev = prev_, &tmp = tmp_;
    sigma.assign(size_t(p) + 2, 0);
    prev.assign(size_t(p) + 2, 0);
    sigma[0] = prev[0] = 1;
    // The locator's length never shrinks: once beyond what the column allows, the column is lost.
    const int maxLen = std::min((p - f) / 2, maxUnlocated);
    int len = 0, shift = 1, prevLen = 0;  // prevLen: the degree bound of `prev`
    uint8_t prevDisc = 1;
    for (int n = 0; n < p - f; ++n) {
      uint8_t d = t[size_t(f + n)];
      for (int i = 1; i <= len; ++i) d ^= fd.Mul(sigma[size_t(i)], t[size_t(f + n - i)]);
      if (d == 0) {
        ++shift;
        continue;
      }
      const uint8_t* times = gf256::MulRow(fd.Div(d, prevDisc));
      const int top = std::min(prevLen, int(sigma.size()) - 1 - shift);
      if (2 * len <= n) {
        tmp = sigma;
        for (int i = 0; i <= top; ++i) sigma[size_t(i + shift)] ^= times[prev[size_t(i)]];
        const int oldLen = len;
        len = n + 1 - len;
        if (len > maxLen) return false;
        std::swap(prev, tmp);
        prevLen = oldLen;
        prevDisc = d;
        shift = 1;
      } else {
        for (int i = 0; i <= top; ++i) sigma[size_t(i + shift)] ^= times[prev[size_t(i)]];
        ++shift;
      }
    }
    int degSigma = int(sigma.size()) - 1;
    while (degSigma > 0 && sigma[size_t(degSigma)] == 0) --degSigma;
    if (degSigma != len || 2 * len + f > p) return false;
    // Λ = σ·Γ.
    const int degLambda = len + f;
    Bytes& lambda = lambda_;
    lambda.assign(size_t(degLambda) + 1, 0);
    for (int a = 0; a <= len; ++a)
      for (int b = 0; b <= f; ++b) lambda[size_t(a + b)] ^= fd.Mul(sigma[size_t(a)], gamma[size_t(b)]);
    if (degLambda == 0) return false;  // non-zero syndromes need at least one error
    // Chien search: a root at X_j^−1 marks shard j.
    std::vector<int>& roots = roots_;
    roots.clear();
    for (int j = 0; j < kShards; ++j) {
      const int logInv = 255 - fd.log[locator(j)];
      uint8_t v = 0;
      for (int i = 0; i <= degLambda; ++i)
        if (lambda[size_t(i)]) v ^= fd.exp[size_t((fd.log[lambda[size_t(i)]] + logInv * i) % 255)];
      if (v == 0) roots.push_back(j);
    }
    if (int(roots.size()) != degLambda) return false;
    // Ω = S·Λ mod x^p; e_j = Ω(X_j^−1) / Λ'(X_j^−1).
    Bytes& omega = omega_;
    productModXp(lambda, degLambda, syn, p, omega);
    values_.assign(roots.size(), 0);
    for (size_t r = 0; r < roots.size(); ++r) {
      const int logInv = 255 - fd.log[locator(roots[r])];
      uint8_t num = 0, den = 0;
      for (int i = 0; i < p; ++i)
        if (omega[size_t(i)]) num ^= fd.exp[size_t((fd.log[omega[size_t(i)]] + logInv * i) % 255)];
      for (int i = 1; i <= degLambda; i += 2)
        if (lambda[size_t(i)]) den ^= fd.exp[size_t((fd.log[lambda[size_t(i)]] + logInv * (i - 1)) % 255)];
      if (den == 0) return false;
      values_[r] = fd.Div(num, den);
    }
    return accept(syn, roots, values_, erased, padFrom, k, fixes, maxUnlocated);
  }

  const CheckMatrix& m_;
  int p_;
  std::vector<int> cached_;
  Bytes cachedInverse_;  // column-major
  Bytes values_;
  std::vector<const uint8_t*> times_;
  Bytes gamma_, t_, sigma_, prev_, tmp_, lambda_, omega_;  // working space of full(), reused
  std::vector<int> roots_;
  std::vector<Fix> plain_;  // the solution without erasures, beside a located one
  bool usedErasures_ = false;
};

// The erasures as intervals of columns per data shard, for the columns of one band.
struct BandErasures {
  // rows[j]: sorted, disjoint [begin, end) column intervals (band-relative) of shard j that are erased.
  std::vector<std::vector<std::pair<size_t, size_t>>> rows;
  std::vector<int> activeRows;

  void Build(std::span<const DataRange> merged, uint64_t shardSize, int k, uint64_t off, size_t width) {
    rows.assign(size_t(k), {});
    activeRows.clear();
    if (merged.empty()) return;
    for (int j = 0; j < k; ++j) {
      const uint64_t lo = uint64_t(j) * shardSize + off, hi = lo + width;
      auto it = std::upper_bound(merged.begin(), merged.end(), lo,
                                 [](uint64_t v, const DataRange& r) { return v < r.end; });
      for (; it != merged.end() && it->begin < hi; ++it)
        rows[size_t(j)].push_back({size_t(std::max(it->begin, lo) - lo), size_t(std::min(it->end, hi) - lo)});
      if (!rows[size_t(j)].empty()) activeRows.push_back(j);
    }
  }

  void At(size_t column, std::vector<int>& out) const {
    out.clear();
    for (int j : activeRows) {
      const auto& iv = rows[size_t(j)];
      auto it = std::upper_bound(iv.begin(), iv.end(), column,
                                 [](size_t v, const std::pair<size_t, size_t>& r) { return v < r.second; });
      if (it != iv.end() && it->first <= column) out.push_back(j);
    }
  }
};

// One band of columns in memory: 255 rows of `width` bytes (data shards zero-padded, then parity).
struct Band {
  uint64_t off = 0;
  size_t width = 0;
  Bytes shards;
  Bytes syn;
  std::array<bool, kShards> dirtyRow{};
};

struct Work {
  const CheckMatrix& matrix;
  uint64_t length;
  FECGeometry geo;
  bool apply;
  std::span<const DataRange> erasures;
  ParityKernel kernel;
  std::vector<uint8_t>& windowMisses;  // per segment of kWindowSegment columns, over the whole pass
};

// Syndromes and column decoding of columns [c0, c1) of the band; the statistics of this share go to `stats`.
void decodeShare(const Work& w, Band& band, const BandErasures& er, size_t c0, size_t c1, FECDecodeStats& stats,
                 std::array<bool, kShards>& dirtyRow) {
  const int p = w.geo.p;
  std::array<const uint8_t*, kShards> src{};
  std::array<uint8_t*, kShards> dst{};
  for (int j = 0; j < kShards; ++j) src[size_t(j)] = band.shards.data() + size_t(j) * band.width + c0;
  for (int i = 0; i < p; ++i) dst[size_t(i)] = band.syn.data() + size_t(i) * band.width + c0;
  syndromes(w.matrix, w.kernel, c1 - c0, src.data(), dst.data());

  ColumnDecoder decoder(w.matrix);
  std::vector<uint8_t> column(static_cast<size_t>(p));
  std::vector<int> erased;
  std::vector<Fix> fixes;
  for (size_t b = c0; b < c1; ++b) {
    bool dirty = false;
    for (int i = 0; i < p; ++i) {
      column[size_t(i)] = band.syn[size_t(i) * band.width + b];
      dirty |= column[size_t(i)] != 0;
    }
    if (!dirty) continue;
    ++stats.dirtyColumns;
    const uint64_t col = band.off + b;
    const int padFrom = int((w.length - col + w.geo.shardSize - 1) / w.geo.shardSize);
    er.At(b, erased);
    if (!decoder.Decode(column.data(), erased, padFrom, w.geo.k, fixes, w.windowMisses[size_t(col / kWindowSegment)])) {
      if (stats.failedColumns++ == 0) stats.firstFailedColumn = col;
      continue;
    }
    stats.mostShardsInColumn = std::max(stats.mostShardsInColumn, int(fixes.size()));
    if (decoder.UsedErasures()) ++stats.locatedColumns;
    for (const Fix& x : fixes) {
      stats.damagedShards.set(size_t(x.shard));
      (x.shard < w.geo.k ? stats.correctedDataBytes : stats.correctedParityBytes) += 1;
      if (w.apply) {
        band.shards[size_t(x.shard) * band.width + b] ^= x.delta;
        dirtyRow[size_t(x.shard)] = true;
      }
    }
  }
}

void mergeStats(FECDecodeStats& into, const FECDecodeStats& from) {
  if (from.failedColumns > 0 && (into.failedColumns == 0 || from.firstFailedColumn < into.firstFailedColumn))
    into.firstFailedColumn = from.firstFailedColumn;
  into.dirtyColumns += from.dirtyColumns;
  into.failedColumns += from.failedColumns;
  into.locatedColumns += from.locatedColumns;
  into.correctedDataBytes += from.correctedDataBytes;
  into.correctedParityBytes += from.correctedParityBytes;
  into.mostShardsInColumn = std::max(into.mostShardsInColumn, from.mostShardsInColumn);
  into.damagedShards |= from.damagedShards;
}

// The band's columns split over two threads when it is wide enough; columns are independent of each other.
void decodeBand(const Work& w, Band& band, const BandErasures& er, FECDecodeStats& stats) {
  // The shares meet at a segment's border, so that each segment's window misses are counted by one thread.
  const uint64_t border = (band.off + band.width / 2) & ~uint64_t(kWindowSegment - 1);
  const bool split = band.width >= kThreadedMinColumns && border > band.off && border < band.off + band.width;
  const unsigned shares = split ? WorkerCount(2) : 1;
  const size_t mid = shares == 2 ? size_t(border - band.off) : band.width;
  FECDecodeStats part[2];
  std::array<bool, kShards> rows[2]{};
  RunShares(shares, [&](unsigned s) {
    decodeShare(w, band, er, s == 0 ? 0 : mid, s == 0 ? mid : band.width, part[s], rows[s]);
  });
  mergeStats(stats, part[0]);
  mergeStats(stats, part[1]);
  for (int j = 0; j < kShards; ++j) band.dirtyRow[size_t(j)] = rows[0][size_t(j)] || rows[1][size_t(j)];
}

std::vector<DataRange> mergeRanges(std::span<const DataRange> ranges, uint64_t length) {
  std::vector<DataRange> merged;
  for (const DataRange& r : ranges)
    if (r.begin < std::min(r.end, length)) merged.push_back({r.begin, std::min(r.end, length)});
  std::sort(merged.begin(), merged.end(), [](const DataRange& a, const DataRange& b) { return a.begin < b.begin; });
  std::vector<DataRange> out;
  for (const DataRange& r : merged) {
    if (!out.empty() && r.begin <= out.back().end) out.back().end = std::max(out.back().end, r.end);
    else out.push_back(r);
  }
  return out;
}

}  // namespace

FECGeometry FECGeometryFor(uint64_t length, uint8_t fecLevel) {
  FECGeometry g;
  g.k = dataShardsCount(fecLevel);
  g.p = parityShardsCount(fecLevel);
  g.shardSize = length / uint64_t(g.k) + (length % uint64_t(g.k) != 0);
  return g;
}

Result<FECDecodeStats> DecodeFEC(uint64_t length, uint8_t fecLevel, const FECStreams& streams,
                                 std::span<const DataRange> erasures, ParityKernel kernel, size_t columns) {
  FECDecodeStats stats;
  if (length == 0 || fecLevel == 0) return stats;
  const FECGeometry geo = FECGeometryFor(length, fecLevel);
  stats.columns = geo.shardSize;
  auto matrix = checkMatrixFor(geo.p);
  if (!matrix) return Forward(matrix);
  const std::vector<DataRange> merged = mergeRanges(erasures, length);
  const bool apply = bool(streams.writeData) && bool(streams.writeParity);
  std::vector<uint8_t> windowMisses;
  if (auto s = TryResize(windowMisses, geo.shardSize / kWindowSegment + 1); !s) return Forward(s);
  const Work work{**matrix, length, geo, apply, merged, kernel, windowMisses};

  Band band;
  band.width = size_t(std::min<uint64_t>(columns == 0 ? kBandColumns : columns, geo.shardSize));
  // Tens of megabytes, filled once per pass.
  if (auto s = GuardAllocation([&]() -> Status {
        ReserveLarge(band.shards, size_t(kShards) * band.width);
        return Ok();
      });
      !s)
    return Forward(s);
  if (auto s = TryResize(band.shards, uint64_t(kShards) * band.width); !s) return Forward(s);
  if (auto s = TryResize(band.syn, uint64_t(geo.p) * band.width); !s) return Forward(s);
  BandErasures er;
  for (uint64_t off = 0; off < geo.shardSize; off += band.width) {
    const size_t width = size_t(std::min<uint64_t>(band.width, geo.shardSize - off));
    band.off = off;
    // The last band may be narrower; its rows are packed at that width.
    for (int j = 0; j < kShards; ++j) {
      uint8_t* row = band.shards.data() + size_t(j) * width;
      uint64_t start;
      size_t have;
      if (j < geo.k) {
        start = uint64_t(j) * geo.shardSize + off;
        have = start >= length ? 0 : size_t(std::min<uint64_t>(width, length - start));
        if (have > 0)
          if (auto s = streams.readData(start, MutableByteSpan(row, have)); !s) return Forward(s);
      } else {
        start = uint64_t(j - geo.k) * geo.shardSize + off;
        have = width;
        if (auto s = streams.readParity(start, MutableByteSpan(row, have)); !s) return Forward(s);
      }
      std::fill(row + have, row + width, uint8_t(0));
    }
    const size_t fullWidth = band.width;
    band.width = width;
    er.Build(merged, geo.shardSize, geo.k, off, width);
    decodeBand(work, band, er, stats);
    if (apply) {
      for (int j = 0; j < kShards; ++j) {
        if (!band.dirtyRow[size_t(j)]) continue;
        const uint8_t* row = band.shards.data() + size_t(j) * width;
        if (j < geo.k) {
          const uint64_t start = uint64_t(j) * geo.shardSize + off;
          const size_t have = size_t(std::min<uint64_t>(width, length - start));
          if (auto s = streams.writeData(start, ByteSpan(row, have)); !s) return Forward(s);
        } else {
          const uint64_t start = uint64_t(j - geo.k) * geo.shardSize + off;
          if (auto s = streams.writeParity(start, ByteSpan(row, width)); !s) return Forward(s);
        }
      }
    }
    band.width = fullWidth;
  }
  return stats;
}

Result<FECDecodeStats> DecodeFECInMemory(MutableByteSpan data, MutableByteSpan parity, uint8_t fecLevel, bool apply,
                                         std::span<const DataRange> erasures, ParityKernel kernel,
                                         size_t columns) {
  if (data.empty() || fecLevel == 0) return FECDecodeStats{};
  const FECGeometry geo = FECGeometryFor(data.size(), fecLevel);
  if (parity.size() != geo.ParityLength())
    return Fail(ErrorKind::Corrupt, "parity of " + std::to_string(parity.size()) + " bytes does not fit " +
                                        std::to_string(data.size()) + " bytes of data at level " +
                                        std::to_string(fecLevel));
  FECStreams streams;
  streams.readData = [data](uint64_t at, MutableByteSpan out) -> Status {
    std::copy_n(data.data() + at, out.size(), out.data());
    return Ok();
  };
  streams.readParity = [parity](uint64_t at, MutableByteSpan out) -> Status {
    std::copy_n(parity.data() + at, out.size(), out.data());
    return Ok();
  };
  if (apply) {
    streams.writeData = [data](uint64_t at, ByteSpan in) -> Status {
      std::copy(in.begin(), in.end(), data.data() + at);
      return Ok();
    };
    streams.writeParity = [parity](uint64_t at, ByteSpan in) -> Status {
      std::copy(in.begin(), in.end(), parity.data() + at);
      return Ok();
    };
  }
  return DecodeFEC(data.size(), fecLevel, streams, erasures, kernel, columns);
}

std::string UncorrectableText(const FECDecodeStats& stats, uint8_t fecLevel) {
  const int p = parityShardsCount(fecLevel);
  return std::to_string(stats.failedColumns) + " column(s) hold more damage than level " + std::to_string(fecLevel) +
         " corrects (" + std::to_string(p / 2) + " damaged shards per column, " + std::to_string(p) +
         " when located)";
}

}  // namespace qarc
