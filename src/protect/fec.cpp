#include "protect/fec.h"

#include "base/memory.h"
#include "base/workers.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "protect/fec_gfni.h"
#include "protect/fec_internal.h"
#include "protect/fec_matrix.h"

namespace qarc {
namespace {

// Columns are encoded a segment at a time: k + p segments of this size stay in cache while the coder walks the
// parity rows a few at a time, which is much faster than one pass over whole multi-megabyte shards.
constexpr size_t kSegment = 2048;
// Below this much data the work is too small to be worth a second thread.
constexpr size_t kThreadedMinBytes = size_t(1) << 20;

const uint8_t kZeroSegment[kSegment] = {};

// The GFNI kernel where the processor has it (about 2.7 times ISA-L's speed here), ISA-L otherwise or when asked
// for; both give the same bytes.
void encodeSegment(size_t len, const ParityMatrix& m, ParityKernel kernel, const uint8_t* const* data,
                   uint8_t* const* parity) {
  if (!m.affine.empty() && kernel == ParityKernel::Fastest) {
    gfniEncode(len, m.k, m.p, m.affine.data(), data, parity);
  } else {
    // ISA-L only reads its sources and tables; its interface is not const-qualified.
    ec_encode_data(int(len), m.k, m.p, const_cast<uint8_t*>(m.gftbls.data()), const_cast<uint8_t**>(data),
                   const_cast<uint8_t**>(parity));
  }
}

// The shards of the data, read in place: D_j[b] = data[j × s + b] below L, zero beyond.
struct ShardLayout {
  const uint8_t* data;
  size_t length;  // L
  size_t shardSize;  // s
  int k;
  int p;
  ParityKernel kernel;
};

// Encodes the columns [begin, end) of every shard into `parity` (p shards of s bytes).
void encodeColumns(const ShardLayout& in, const ParityMatrix& m, uint8_t* parity, size_t begin, size_t end) {
  std::array<const uint8_t*, 255> dataPtrs{};
  std::array<uint8_t*, 255> parityPtrs{};
  std::array<uint8_t, kSegment> tail{};  // the one segment that straddles the end of the data
  for (size_t off = begin; off < end; off += kSegment) {
    const size_t len = std::min(kSegment, end - off);
    for (int j = 0; j < in.k; ++j) {
      const size_t start = size_t(j) * in.shardSize + off;
      const uint8_t* src;
      if (start >= in.length) {
        src = kZeroSegment;
      } else if (in.length - start >= len) {
        src = in.data + start;
      } else {
        const size_t have = in.length - start;
        std::memcpy(tail.data(), in.data + start, have);
        std::memset(tail.data() + have, 0, len - have);
        src = tail.data();
      }
      dataPtrs[size_t(j)] = src;
    }
    for (int i = 0; i < in.p; ++i) parityPtrs[size_t(i)] = parity + size_t(i) * in.shardSize + off;
    encodeSegment(len, m, in.kernel, dataPtrs.data(), parityPtrs.data());
  }
}

// Splits the columns over threads in whole segments; each column's parity is independent of the others, so the
// result does not depend on the split.
void encodeAll(const ShardLayout& in, const ParityMatrix& m, uint8_t* parity) {
  const size_t segments = (in.shardSize + kSegment - 1) / kSegment;
  const unsigned threads =
      in.length < kThreadedMinBytes ? 1u : unsigned(std::min<size_t>(WorkerCount(kMaxWorkers), segments));
  auto edge = [&](unsigned t) { return std::min(in.shardSize, (segments * t / threads) * kSegment); };
  RunShares(threads, [&](unsigned t) { encodeColumns(in, m, parity, edge(t), edge(t + 1)); });
}

}  // namespace

void encodeParity(const uint8_t* data, size_t length, size_t shardSize, const ParityMatrix& m, uint8_t* parity,
                  ParityKernel kernel) {
  encodeAll(ShardLayout{data, length, shardSize, m.k, m.p, kernel}, m, parity);
}

int parityShardsCount(uint8_t fecLevel) {
  int p = int(fecLevel) * 254 / 100;
  return std::clamp(p, MinFECShards, MaxFECShards);
}

int dataShardsCount(uint8_t fecLevel) { return MaxFECLibShards - parityShardsCount(fecLevel); }

Result<Bytes> createParity(ByteSpan data, int k, ParityKernel kernel) {
  if (k < 1 || k >= MaxFECLibShards) return Fail("invalid number of data shards: " + std::to_string(k));
  if (data.empty()) return Bytes{};
  const int p = MaxFECLibShards - k;
  const size_t length = data.size();
  const size_t shardSize = length / size_t(k) + (length % size_t(k) != 0);
  if (shardSize > std::numeric_limits<size_t>::max() / size_t(p))
    return Fail(ErrorKind::TooLarge, "parity too large for " + std::to_string(length) + " bytes of data");
  auto matrix = parityMatrixFor(k);
  if (!matrix) return Forward(matrix);
  const size_t total = size_t(p) * shardSize;
  Bytes parity;
  auto made = GuardAllocation([&]() -> Status {
    ReserveLarge(parity, total);
    parity.resize(total);
    return Ok();
  }, "out of memory: cannot hold " + std::to_string(total) + " bytes of parity");
  if (!made) return Forward(made);
  encodeParity(data.data(), length, shardSize, **matrix, parity.data(), kernel);
  return parity;
}

Result<Bytes> CreateFEC(ByteSpan data, uint8_t fecLevel, ParityKernel kernel) {
  if (data.empty() || fecLevel == 0) return Bytes{};
  return createParity(data, dataShardsCount(fecLevel), kernel);
}

}  // namespace qarc
