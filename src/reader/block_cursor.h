// A single container's globally compressed block read once, in order, by the files that lie in it, with no copy
// of the plain block anywhere: the cursor skips to each file's DataOffset and hands it exactly DataSize bytes.
// Faults stick: once the decoder has failed or the block has ended, every later file gets that error.
#pragma once

#include <cstdint>
#include <optional>

#include "base/byte_stream.h"
#include "base/bytes.h"
#include "base/error.h"
#include "format/file_entry.h"
#include "protect/zstd_decoder.h"
#include "reader/block_source.h"

namespace qarc {

class BlockCursor {
 public:
  explicit BlockCursor(BlockSource& blocks) : blocks_(blocks) {}

  // Plain bytes up to `offset` are passed over; the block is opened on first use.
  Status SkipTo(const FileEntry& chunk, uint64_t offset);

  // The block's bytes up to `end`, for the file whose chunk this is.
  ByteReader Bounded(const FileEntry& chunk, uint64_t end);

  // Reads on to the furthest byte that any file needs, to learn the decoder's outcome over all of them.
  void Drain();

  const std::optional<Error>& DecodeError() const { return decodeError_; }

 private:
  MutableByteSpan skipBuffer();
  Status open();
  // At least one byte into `out`; once the decoder has failed its error, once the block has ended the range error
  // of `chunk`.
  Result<size_t> pull(const FileEntry* chunk, MutableByteSpan out);

  BlockSource& blocks_;
  std::optional<ZstdReader> reader_;
  uint64_t pos_ = 0;  // plain bytes of the block read so far
  bool ended_ = false;
  std::optional<Error> decodeError_;
  Bytes skip_;
};

}  // namespace qarc
