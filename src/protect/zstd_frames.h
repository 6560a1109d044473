// A stored block of Zstandard frames read on past damage: the plain bytes are pulled in order as from ZstdReader,
// and when a frame fails to decode the reader finds the next frame whose plain offset it can tell and goes on
// there, reporting the plain bytes it passed over.
//
// Frames are found from their headers, without decoding: a frame is well-formed at an offset when its magic, a
// header within the decoder's limits that declares its content size, block headers of the format's types and
// sizes and its checksum lie within the block. From the first fault on, the frames up to the end of the block are
// walked once: chains of well-formed frames, each following the one before, and after a break in a chain the next
// offset at which a well-formed frame starts (the scan begins right after the start of the frame in which the
// chain broke, since a damaged block header can throw the walk past the next frame). Writers cut a block into
// frames of one plain size F but the last. A frame's plain offset is known from the front when it lies in the chain
// that starts at the frame that failed (whose plain offset the decoder knows) and F is known from a frame that
// decoded (the block's first, when the failure came later; a declared size is verified only by decoding), and from
// the end when its chain reaches the end of the block (the plain length less the frames after it; the caller gives
// that length, 0 when unknown); where both reckonings reach a frame they must agree, and the front's must end
// within the plain length. A frame that declares another size than F (the most frequent declared size, of two
// frames or more, when no frame that decoded gave it), but the last of the block, stops the reckoning across it;
// without F every frame but the last does (a damaged declared size would otherwise place the frames before it
// wrongly, intact as they are). A frame whose offset can't be told is passed over, with the
// files in it: no plain byte is ever placed at a guessed offset.
//
// Bounds: at most kMaxMappedFrames frames and kMaxWalkedBlocks block headers are walked, at most kMaxGaps gaps
// reported; beyond them the rest of the block counts as lost.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/byte_stream.h"
#include "base/bytes.h"
#include "base/error.h"
#include "protect/zstd_decoder.h"

namespace qarc {

constexpr size_t kMaxMappedFrames = size_t(1) << 16;
constexpr uint64_t kMaxWalkedBlocks = uint64_t(1) << 24;
constexpr size_t kMaxGaps = 4096;

// Plain bytes passed over after a frame failed to decode.
struct BlockGap {
  uint64_t unchecked = 0;  // where the failed frame began: bytes from here to `from` were handed out unverified
  uint64_t from = 0;       // the first plain byte not handed out
  uint64_t to = 0;         // where reading goes on; kLostToEnd when it does not
  Error error;             // the decoder's fault
  static constexpr uint64_t kLostToEnd = UINT64_MAX;
  bool Overlaps(uint64_t begin, uint64_t end) const { return begin < to && from < end; }
  bool Unverified(uint64_t begin, uint64_t end) const { return begin < from && unchecked < end; }
};

// The outcome of one read: `bytes` plain bytes at the position before it, or a gap (after which the position is
// gap->to); neither at the end of the block.
struct PlainPiece {
  size_t bytes = 0;
  std::optional<BlockGap> gap;
};

class FramedBlockReader {
 public:
  // A block in memory (which must outlive the reader), read in place.
  FramedBlockReader(ByteSpan stored, uint64_t plainLength);
  // A block of `size` bytes read through `read` (positioned, which must stay valid).
  FramedBlockReader(PositionedReader read, uint64_t size, uint64_t plainLength);
  FramedBlockReader(FramedBlockReader&&) noexcept;
  FramedBlockReader& operator=(FramedBlockReader&&) noexcept;
  ~FramedBlockReader();

  // Fails only on what is not damage of the block (a read of it that failed, memory); the reader is done then.
  Result<PlainPiece> Read(MutableByteSpan out);
  // The plain offset of the next byte Read hands out.
  uint64_t Position() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarc
