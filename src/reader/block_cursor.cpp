/*
 * Serves files' stored bytes out of decoded blocks through one position that only moves forward,
 * so blocks must be asked for in ascending key order and ranges in ascending offset. SkipTo opens
 * the block and discards up to an offset, the readers from Bounded and Stored deliver from there,
 * and all of them read through pull, which records gaps and errors. Gaps stay listed with their
 * block's key after the next block is opened, so ErrorOver can still judge earlier groups.
 */
#include "reader/block_cursor.h"

#include <algorithm>

namespace qarc {

// A gap moves pos_ without yielding bytes: at 100 with offset 300, a gap ending at 500 leaves pos_
// at 500, and the check after the loop fails the call.
Status BlockCursor::SkipTo(const FileEntry& chunk, uint64_t offset) {
  if (auto s = open(blocks_.BlockKey(chunk)); !s) return s;
  while (pos_ < offset) {
    MutableByteSpan buffer = skipBuffer();
    auto n = pull(&chunk, buffer.first(size_t(std::min<uint64_t>(buffer.size(), offset - pos_))));
    if (!n) return Forward(n);
  }
  if (pos_ > offset)  // passed over in a gap
    return Fail(gaps_.empty() ? chunkRangeError(chunk, pos_) : gaps_.back().second.error);
  return Ok();
}

// The reader keeps references to the cursor and `chunk`, so both must outlive it.
ByteReader BlockCursor::Bounded(const FileEntry& chunk, uint64_t end) {
  return [this, &chunk, end](MutableByteSpan out) -> Result<size_t> {
    if (pos_ >= end) return size_t(0);
    auto n = pull(&chunk, out.first(size_t(std::min<uint64_t>(out.size(), end - pos_))));
    // A gap within the file's range fails it (pull); none can pass over it.
    if (n && *n == 0) return Fail(chunkRangeError(chunk, pos_));
    return n;
  };
}

namespace {

uint64_t endOf(const FileEntry& chunk) { return chunk.DataOffset + chunk.DataSize; }

}  // namespace

// The reader's progress lives in groupChunk_ and inChunk_, where SkipRest picks it up, so only one
// such reader can be in use at a time.
ByteReader BlockCursor::Stored(const ChunkGroup& group) {
  groupChunk_ = 0;
  while (groupChunk_ < group.size() && group[groupChunk_]->DataSize == 0) ++groupChunk_;
  inChunk_ = true;  // the caller skipped to the first
  return [this, &group](MutableByteSpan out) -> Result<size_t> {
    for (; groupChunk_ < group.size(); ++groupChunk_, inChunk_ = false) {
      const FileEntry& chunk = *group[groupChunk_];
      if (chunk.DataSize == 0) continue;
      if (!inChunk_) {
        if (auto s = SkipTo(chunk, chunk.DataOffset); !s) return Forward(s);
        inChunk_ = true;
      }
      auto n = Bounded(chunk, endOf(chunk))(out);
      if (!n || *n > 0) return n;
    }
    return size_t(0);
  };
}

// Starts with the chunk the reader stopped in, so that damage in its unread tail is still
// reported.
Status BlockCursor::SkipRest(const ChunkGroup& group) {
  for (size_t c = groupChunk_; c < group.size(); ++c)
    if (group[c]->DataSize > 0)
      if (auto s = SkipTo(*group[c], endOf(*group[c])); !s) return s;
  return Ok();
}

// Results are dropped because pull has already noted any gap in gaps_.
void BlockCursor::Drain() {
  if (!reader_) return;
  const uint64_t need = blocks_.NeededBytes(*key_);
  while (!decodeError_ && !ended_ && pos_ < need) {
    MutableByteSpan buffer = skipBuffer();
    (void)pull(nullptr, buffer.first(size_t(std::min<uint64_t>(buffer.size(), need - pos_))));
  }
}

std::optional<Error> BlockCursor::ErrorOver(const ChunkGroup& group) const {
  for (const FileEntry* chunk : group) {
    if (chunk->DataSize == 0) continue;
    const uint32_t key = blocks_.BlockKey(*chunk);
    for (const auto& [block, g] : gaps_)
      if (block == key && (g.Unverified(chunk->DataOffset, endOf(*chunk)) || g.Overlaps(chunk->DataOffset, endOf(*chunk))))
        return g.error;
  }
  return std::nullopt;
}

MutableByteSpan BlockCursor::skipBuffer() {
  if (skip_.empty()) skip_.resize(size_t(128) << 10);
  return skip_;
}

Status BlockCursor::open(uint32_t key) {
  if (key_ != key) {
    if (key_ && key < *key_) return Fail(ErrorKind::Internal, "blocks read out of order");
    // Must run before key_, reader_ and pos_ change, since it reads the old block through them.
    Drain();  // the block left behind: its decoder's outcome over the files in it
    key_ = key;
    reader_.reset();
    pos_ = 0;
    ended_ = false;
    decodeError_.reset();
    auto reader = blocks_.GlobalBlockReader(key);
    // Kept, so later chunks of this block fail alike without reopening it.
    if (!reader) decodeError_ = reader.error();
    else reader_.emplace(std::move(*reader), blocks_.NeededBytes(key));
  }
  return decodeError_ ? Status(Fail(*decodeError_)) : Ok();
}

Result<size_t> BlockCursor::pull(const FileEntry* chunk, MutableByteSpan out) {
  if (decodeError_) return Fail(*decodeError_);
  if (!ended_) {
    auto piece = reader_->Read(out);
    if (!piece) {
      decodeError_ = piece.error();
      return Forward(piece);
    }
    if (piece->gap) {
      const BlockGap& gap = gaps_.emplace_back(*key_, std::move(*piece->gap)).second;
      // There is no position to resume from, so the error holds for the rest of the block.
      if (gap.to == BlockGap::kLostToEnd) {
        decodeError_ = gap.error;
        return Fail(gap.error);
      }
      pos_ = gap.to;
      if (chunk && gap.Overlaps(chunk->DataOffset, chunk->DataOffset + chunk->DataSize)) return Fail(gap.error);
      return size_t(0);
    }
    pos_ += piece->bytes;
    if (piece->bytes > 0) return piece->bytes;
    ended_ = true;
  }
  return Fail(chunk ? chunkRangeError(*chunk, pos_) : Error(ErrorKind::Corrupt, "block ended"));
}

}  // namespace qarc
