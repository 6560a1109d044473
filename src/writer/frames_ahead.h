// A single container's global block compressed while its plain bytes are still being collected: each frame of a
// fixed plain size is handed to a thread of its own as soon as the collection has passed its end, so reading the
// files and compressing them overlap instead of following one another.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/spill_buffer.h"

namespace qarc {

// A global block's frames, compressed, and the plain bytes they hold.
struct CompressedFrames {
  SpillBuffer stored;
  uint64_t plainSize = 0;
};

// The frames are the ones StoredBlockWriter makes of the whole block (the same cut, the same encoder settings), so
// the stored bytes do not change: the block is only compressed earlier, and its plain bytes are never stored whole.
// All calls come from one thread.
class FramesAhead {
 public:
  // Frames of `frameSize` plain bytes at `level`, on `frameWorkers` threads of libzstd's (0: twice the usable CPUs); the
  // compressed frames are kept in a SpillBuffer beside `outputPath` with the run's `spillThreshold`. At most two
  // frames' plain bytes are held: the one being filled and the one being compressed. `expectedSize`, the plain
  // bytes the block is expected to hold, sizes the buffers at once (a hint: they grow as needed).
  FramesAhead(int64_t level, uint64_t frameSize, int frameWorkers, const std::string& outputPath,
              uint64_t spillThreshold, uint64_t expectedSize);
  FramesAhead(FramesAhead&&) noexcept;
  FramesAhead& operator=(FramesAhead&&) noexcept;
  ~FramesAhead();

  // The plain bytes appended so far.
  uint64_t size() const;
  // The next plain bytes of the block; a frame they complete goes to the compressing thread (waiting while it is
  // still at the frame before). Fails when the compression failed.
  Status Append(ByteSpan plain);
  // A file streamed in whose bytes may have to be dropped again: Mark() before its first byte, TruncateToMark() to
  // drop every byte appended since (the frames they completed are taken off the compressed ones, and the frame the
  // mark lies in is filled again with its bytes before the mark, kept by Mark: less than a frame).
  void Mark();
  Status TruncateToMark();
  void DropMark();  // the file is in: the kept bytes are given back
  // After the last byte: the rest as the last frame; returns the frames in order once all are made.
  Result<CompressedFrames> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarc
