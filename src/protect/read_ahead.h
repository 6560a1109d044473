// A globally compressed block decoded on a thread of its own, ahead of the files that take its bytes: the plain
// bytes, gaps and faults of a FramedBlockReader handed out in the same order, from a few buffers the decoding
// thread fills while the caller writes the files before them.
#pragma once

#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "protect/zstd_frames.h"

namespace qarc {

class ReadAhead {
 public:
  // Decodes `reader` up to plain offset `limit` (what the files read need; nothing is decoded past it) on a thread
  // of its own, when one can be had; else on the caller's, in its reads.
  ReadAhead(FramedBlockReader reader, uint64_t limit);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // As FramedBlockReader::Read. At `limit` the block reads as ended.
  Result<PlainPiece> Read(MutableByteSpan out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarc
