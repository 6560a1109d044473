// Callbacks through which the streaming coders take and hand on bytes, so that they work on files, spills or
// memory alike.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>

#include "base/bytes.h"
#include "base/error.h"

namespace qarc {

// Receives the next bytes of an output stream, in order.
using ByteSink = std::function<Status(ByteSpan)>;
// Fills the front of `out` with the next bytes of an input stream; returns how many (0 only at its end).
using ByteReader = std::function<Result<size_t>(MutableByteSpan out)>;
// Reads exactly out.size() bytes at `offset` of a fixed input.
using PositionedReader = std::function<Status(uint64_t offset, MutableByteSpan out)>;
// Writes `data` at `offset` of an output.
using PositionedWriter = std::function<Status(uint64_t offset, ByteSpan data)>;

// Reads `bytes` (which must outlive the reader) from their start.
inline ByteReader MemoryReader(ByteSpan bytes) {
  return [bytes, pos = size_t(0)](MutableByteSpan out) mutable -> Result<size_t> {
    const size_t n = std::min(out.size(), bytes.size() - pos);
    std::copy_n(bytes.data() + pos, n, out.data());
    pos += n;
    return n;
  };
}

}  // namespace qarc
