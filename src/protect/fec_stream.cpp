#include "protect/fec_stream.h"

#include <algorithm>
#include <new>

#include "base/memory.h"
#include "protect/fec.h"
#include "protect/fec_internal.h"
#include "protect/fec_matrix.h"

namespace qarc {
namespace {

// 255 shards of this many columns: 8 MiB of data and parity held at once. Wider bands gain nothing: the kernel is
// as fast on these, and a fresh buffer costs a page fault per 4 KiB touched (a quarter of a 100 MB pass with 32 MiB).
constexpr size_t kBandColumns = size_t(32) << 10;

// Reads columns [off, off + width) of every data shard into `band` (k rows of `width` bytes, zero beyond the data).
Status readBand(uint64_t length, uint64_t shardSize, int k, uint64_t off, size_t width, const PositionedReader& read,
                Bytes& band) {
  for (int j = 0; j < k; ++j) {
    uint8_t* row = band.data() + size_t(j) * width;
    const uint64_t start = uint64_t(j) * shardSize + off;
    const size_t have = start >= length ? 0 : size_t(std::min<uint64_t>(width, length - start));
    if (have > 0)
      if (auto s = read(start, MutableByteSpan(row, have)); !s) return s;
    std::fill(row + have, row + width, uint8_t(0));
  }
  return Ok();
}

}  // namespace

uint64_t FECLength(uint64_t length, uint8_t fecLevel) {
  if (length == 0 || fecLevel == 0) return 0;
  const uint64_t k = uint64_t(dataShardsCount(fecLevel));
  return uint64_t(parityShardsCount(fecLevel)) * (length / k + (length % k != 0));
}

Status CreateFECStream(uint64_t length, uint8_t fecLevel, const PositionedReader& read, const PositionedWriter& write,
                       ParityKernel kernel, size_t columns) {
  if (length == 0 || fecLevel == 0) return Ok();
  const int k = dataShardsCount(fecLevel);
  const int p = parityShardsCount(fecLevel);
  auto matrix = parityMatrixFor(k);
  if (!matrix) return Forward(matrix);
  const uint64_t shardSize = length / uint64_t(k) + (length % uint64_t(k) != 0);
  const size_t band = size_t(std::min<uint64_t>(columns == 0 ? kBandColumns : columns, shardSize));
  Bytes data, parity;
  if (auto s = TryResize(data, uint64_t(k) * band); !s) return s;
  if (auto s = TryResize(parity, uint64_t(p) * band); !s) return s;
  for (uint64_t off = 0; off < shardSize; off += band) {
    const size_t width = size_t(std::min<uint64_t>(band, shardSize - off));
    if (auto s = readBand(length, shardSize, k, off, width, read, data); !s) return s;
    encodeParity(data.data(), size_t(k) * width, width, **matrix, parity.data(), kernel);
    for (int i = 0; i < p; ++i)
      if (auto s = write(uint64_t(i) * shardSize + off, ByteSpan(parity.data() + size_t(i) * width, width)); !s)
        return s;
  }
  return Ok();
}

}  // namespace qarc
