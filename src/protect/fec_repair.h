// Reading the parity back: finding and correcting damaged bytes of a buffer protected by CreateFEC.
//
// Every byte column b (0 ≤ b < s) of the 255 shards is a codeword c_0 … c_254 on its own (data shards 0…k−1, the
// last one zero-padded, then the p parity shards). With the locators X_j = j ⊕ 0xFF (never 0) the code has the check
// matrix H[i][j] = X_j^(i+1), i = 0…p−1: a narrow-sense Reed–Solomon code of minimum distance p + 1, so a column is
// corrected when 2·e + f ≤ p (e unlocated errors, f erasures at known positions). The check matrix follows from the
// encoding at the elements α_j = j: the dual code's column multipliers are w_j = 1 / ∏_{l≠j}(α_j − α_l) = j ⊕ 0xFF,
// and shifting every evaluation point by 0xFF (the one byte that is no point) keeps the degree below k.
//
// Decoding: the syndromes of all columns in one multiply-accumulate pass (the same work as encoding), then, only for
// columns whose syndromes are not all zero, erasure-and-error decoding (Forney syndromes, Berlekamp–Massey, Chien
// search, Forney's values), checked against the decoding without erasures where the two can differ. A solution that puts a non-zero value into the zero padding is refused, and the
// syndromes of every corrected column are recomputed before its bytes are changed; a column that can't be corrected
// is left as it is.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/byte_stream.h"
#include "base/bytes.h"
#include "base/environment.h"
#include "base/error.h"

namespace qarc {

// The shape of the code for `length` bytes at `fecLevel` (level ≥ 1, length ≥ 1).
struct FECGeometry {
  int k = 0;
  int p = 0;
  uint64_t shardSize = 0;  // s = ceil(length / k)
  uint64_t ParityLength() const { return uint64_t(p) * shardSize; }
};
FECGeometry FECGeometryFor(uint64_t length, uint8_t fecLevel);

// A range [begin, end) of the data known (or suspected) to be damaged: its bytes are decoded as erasures.
struct DataRange {
  uint64_t begin = 0;
  uint64_t end = 0;
};

struct FECDecodeStats {
  uint64_t columns = 0;          // s
  uint64_t dirtyColumns = 0;     // columns whose syndromes are not all zero
  uint64_t failedColumns = 0;    // dirty columns that could not be corrected (left unchanged)
  uint64_t firstFailedColumn = 0;
  uint64_t correctedDataBytes = 0;    // data bytes the decoding changes
  uint64_t correctedParityBytes = 0;  // parity bytes the decoding changes
  uint64_t locatedColumns = 0;        // columns corrected only with the erasures' help
  int mostShardsInColumn = 0;         // the most symbols corrected in one column
  std::bitset<255> damagedShards;     // shards with at least one corrected byte

  bool Clean() const { return dirtyColumns == 0; }
  bool Repairable() const { return failedColumns == 0; }
  uint64_t CorrectedBytes() const { return correctedDataBytes + correctedParityBytes; }
};

// Where the data and the parity come from and, for a repair, where corrected bytes go. The readers read exactly the
// bytes asked for (data offsets below `length`, parity offsets below p × s); writers left empty make a check only.
struct FECStreams {
  PositionedReader readData;
  PositionedReader readParity;
  PositionedWriter writeData;    // receives whole corrected row pieces of the data (offsets below `length`)
  PositionedWriter writeParity;  // likewise for the parity
};

// Decodes the `length` data bytes and their parity at `fecLevel`. `erasures` are tried as known-bad positions first
// (a column where they exceed p, or where they lead nowhere, is decoded without them). A solution that needs them
// (more than p/2 corrections) yields to one without them of fewer than p/2, the unique codeword within half the
// code's distance: a column with fewer than p/2 damaged shards is never miscorrected, whatever the erasures mark. Fails only when a read or
// write fails or memory runs out; what could not be corrected is in the statistics. `kernel` computes the syndromes
// (every kernel gives the same result). `columns` (a test seam) is the band width: about 255 × columns bytes are
// held at once.
Result<FECDecodeStats> DecodeFEC(uint64_t length, uint8_t fecLevel, const FECStreams& streams,
                                 std::span<const DataRange> erasures = {},
                                 ParityKernel kernel = ParityKernel::Fastest, size_t columns = 0);

// The same on buffers in memory: `data` and `parity` (p × s bytes) are corrected in place when `apply` is set.
Result<FECDecodeStats> DecodeFECInMemory(MutableByteSpan data, MutableByteSpan parity, uint8_t fecLevel, bool apply,
                                         std::span<const DataRange> erasures = {},
                                         ParityKernel kernel = ParityKernel::Fastest, size_t columns = 0);

// Why columns could not be corrected, e.g. "3 column(s) hold more damage than level 10 corrects (12 damaged
// shards per column, 25 when located)".
std::string UncorrectableText(const FECDecodeStats& stats, uint8_t fecLevel);

}  // namespace qarc
