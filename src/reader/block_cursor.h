// A globally compressed block read once, in order, by the files that lie in it, with no copy of the plain block
// anywhere: the cursor skips to each chunk's DataOffset and hands it exactly DataSize bytes. A split set's blocks
// are its data-block files, each its own stream, read one after the other: a file's chunks may lie in several of
// them. A frame that fails to decode fails the files whose bytes it held; reading goes on at the next frame whose
// place is known (protect/zstd_frames.h). Faults that end a block stick: every later file in it gets that error.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/byte_stream.h"
#include "base/bytes.h"
#include "base/error.h"
#include "format/file_entry.h"
#include "protect/zstd_frames.h"
#include "reader/block_source.h"
#include "protect/read_ahead.h"
#include "reader/file_groups.h"

namespace qarc {

class BlockCursor {
 public:
  explicit BlockCursor(BlockSource& blocks) : blocks_(blocks) {}

  // Plain bytes of the chunk's block up to `offset` are passed over; the block is opened on first use, and the
  // block read before it is left (blocks are read in order). Fails when the bytes at `offset` were lost.
  Status SkipTo(const FileEntry& chunk, uint64_t offset);

  // The block's bytes up to `end`, for the file whose chunk this is.
  ByteReader Bounded(const FileEntry& chunk, uint64_t end);

  // The stored bytes of the group's chunks, one after the other, for the file they make up: SkipTo its first
  // chunk's DataOffset first. After the file failed, SkipRest passes on to the end of the chunk the reader was in
  // and of those after it, and gives the block's fault over them, if any.
  ByteReader Stored(const ChunkGroup& group);
  Status SkipRest(const ChunkGroup& group);

  // Reads on to the furthest byte that any file needs in the block being read, to learn the decoder's outcome over
  // all of them.
  void Drain();

  // The decoder's error over plain bytes that the group's chunks were handed: of the frame that held them and
  // failed later on; nothing when none did (as far as each block was read).
  std::optional<Error> ErrorOver(const ChunkGroup& group) const;

 private:
  MutableByteSpan skipBuffer();
  Status open(uint32_t key);
  // At least one byte into `out`, or none after a gap that spares `chunk`; once the block has ended for good the
  // error that ended it, or the range error of `chunk`.
  Result<size_t> pull(const FileEntry* chunk, MutableByteSpan out);

  BlockSource& blocks_;
  std::optional<uint32_t> key_;  // the block being read
  std::optional<ReadAhead> reader_;  // decoding on a thread of its own, ahead of the files
  uint64_t pos_ = 0;  // plain offset of the next byte
  bool ended_ = false;
  std::optional<Error> decodeError_;  // what ended the block
  std::vector<std::pair<uint32_t, BlockGap>> gaps_;  // of every block read, by its key
  size_t groupChunk_ = 0;  // the chunk that Stored's reader is in
  bool inChunk_ = false;   // and whether it has skipped to it
  Bytes skip_;
};

}  // namespace qarc
