// The data parity of a container read (and, for a repair, corrected) in place in a file: the one wiring of
// DecodeFEC's streams to positioned reads and writes.
#pragma once

#include <cstdint>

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

}  // namespace qarc
