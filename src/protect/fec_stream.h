// Parity of data that is not in memory: the same bytes as CreateFEC, computed from positioned reads of the data a
// band of columns at a time and written through positioned writes, so memory stays bounded whatever the size.
#pragma once

#include <cstdint>

#include "base/environment.h"
#include "base/error.h"
#include "base/byte_stream.h"

namespace qarc {

// The length CreateFEC yields for `length` bytes at `fecLevel` (0 for empty data or level 0).
uint64_t FECLength(uint64_t length, uint8_t fecLevel);

// CreateFEC of the `length` bytes that `read` gives, at `fecLevel`, by `kernel`; parity byte i goes to offset i of
// `write`. `columns` (a test seam) is the band width: at most 255 × columns bytes are held at once.
Status CreateFECStream(uint64_t length, uint8_t fecLevel, const PositionedReader& read, const PositionedWriter& write,
                       ParityKernel kernel = ParityKernel::Fastest, size_t columns = 0);

}  // namespace qarc
