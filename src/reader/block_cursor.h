// A single container's globally compressed block read once, in order, by the files that lie in it, with no copy
// of the plain block anywhere: the cursor skips to each file's DataOffset and hands it exactly DataSize bytes.
// A frame that fails to decode fails the files whose bytes it held; reading goes on at the next frame whose place
// is known (protect/zstd_frames.h). Faults that end the block stick: every later file gets that error.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/byte_stream.h"
#include "base/bytes.h"
#include "base/error.h"
#include "format/file_entry.h"
#include "protect/zstd_frames.h"
#include "reader/block_source.h"
#include "protect/read_ahead.h"

namespace qarc {

class BlockCursor {
 public:
  explicit BlockCursor(BlockSource& blocks) : blocks_(blocks) {}

  // Plain bytes up to `offset` are passed over; the block is opened on first use. Fails when the bytes at
  // `offset` were lost.
  Status SkipTo(const FileEntry& chunk, uint64_t offset);

  // The block's bytes up to `end`, for the file whose chunk this is.
  ByteReader Bounded(const FileEntry& chunk, uint64_t end);

  // Reads on to the furthest byte that any file needs, to learn the decoder's outcome over all of them.
  void Drain();

  // The decoder's error over plain bytes [begin, end) that were handed out: of the frame that held them and
  // failed later on; nothing when none did (as far as the block was read).
  std::optional<Error> ErrorOver(uint64_t begin, uint64_t end) const;

 private:
  MutableByteSpan skipBuffer();
  Status open();
  // At least one byte into `out`, or none after a gap that spares `chunk`; once the block has ended for good the
  // error that ended it, or the range error of `chunk`.
  Result<size_t> pull(const FileEntry* chunk, MutableByteSpan out);

  BlockSource& blocks_;
  std::optional<ReadAhead> reader_;  // decoding on a thread of its own, ahead of the files
  uint64_t pos_ = 0;  // plain offset of the next byte
  bool ended_ = false;
  std::optional<Error> decodeError_;  // what ended the block
  std::vector<BlockGap> gaps_;
  Bytes skip_;
};

}  // namespace qarc
