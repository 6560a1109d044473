// The data parity of a container read (and, for a repair, corrected) in place in a file: the one wiring of
// DecodeFEC's streams to positioned reads and writes.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "protect/fec_repair.h"

namespace qarc {

// Reads out.size() bytes at `offset` of `file`; bytes past its end (parity that was cut off) read as zero.
Status ReadZeroPadded(const fs::File& file, uint64_t offset, MutableByteSpan out);

// Streams over data at `dataAt` and its parity at `parityAt` of `file`: the data is read exactly, the parity
// zero-padded past the end of the file. With `correct`, corrected bytes are written back at the same places;
// without, the streams only check.
FECStreams FileFECStreams(fs::File& file, uint64_t dataAt, uint64_t parityAt, bool correct);

// A failed disk sector often reads back as zeros, and stored bytes (compressed, or sealed) hold no long run of zeros
// by chance: runs of at least kZeroRunErasure zero bytes are good guesses for erasures. A wrong guess costs only
// correction capacity (a column whose erasures lead nowhere is decoded without them). At most kMostZeroRuns runs
// are taken, the rest left to unlocated decoding.
constexpr uint64_t kZeroRunErasure = 512;
constexpr size_t kMostZeroRuns = size_t(1) << 20;
// The runs in `data`, as ranges offset by `base`, appended to `out`.
void AddZeroRuns(ByteSpan data, uint64_t base, std::vector<DataRange>& out);
// The runs in the `length` bytes at `offset` of `file`, as ranges from 0, appended to `out`.
Status AddZeroRunsInFile(const fs::File& file, uint64_t offset, uint64_t length, std::vector<DataRange>& out);

}  // namespace qarc
