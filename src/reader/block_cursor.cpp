#include "reader/block_cursor.h"

#include <algorithm>

namespace qarc {

Status BlockCursor::SkipTo(const FileEntry& chunk, uint64_t offset) {
  if (auto s = open(); !s) return s;
  while (pos_ < offset) {
    MutableByteSpan buffer = skipBuffer();
    auto n = pull(&chunk, buffer.first(size_t(std::min<uint64_t>(buffer.size(), offset - pos_))));
    if (!n) return Forward(n);
  }
  if (pos_ > offset) return Fail(gaps_.back().error);  // passed over in a gap
  return Ok();
}

ByteReader BlockCursor::Bounded(const FileEntry& chunk, uint64_t end) {
  return [this, &chunk, end](MutableByteSpan out) -> Result<size_t> {
    if (pos_ >= end) return size_t(0);
    auto n = pull(&chunk, out.first(size_t(std::min<uint64_t>(out.size(), end - pos_))));
    // A gap within the file's range fails it (pull); none can pass over it.
    if (n && *n == 0) return Fail(chunkRangeError(chunk, pos_));
    return n;
  };
}

void BlockCursor::Drain() {
  if (!reader_) return;
  const uint64_t need = blocks_.NeededBytes(0);
  while (!decodeError_ && !ended_ && pos_ < need) {
    MutableByteSpan buffer = skipBuffer();
    (void)pull(nullptr, buffer.first(size_t(std::min<uint64_t>(buffer.size(), need - pos_))));
  }
}

std::optional<Error> BlockCursor::ErrorOver(uint64_t begin, uint64_t end) const {
  for (const BlockGap& g : gaps_)
    if (g.Unverified(begin, end) || g.Overlaps(begin, end)) return g.error;
  return std::nullopt;
}

MutableByteSpan BlockCursor::skipBuffer() {
  if (skip_.empty()) skip_.resize(size_t(128) << 10);
  return skip_;
}

Status BlockCursor::open() {
  if (reader_ || decodeError_) return decodeError_ ? Status(Fail(*decodeError_)) : Ok();
  auto reader = blocks_.GlobalBlockReader();
  if (!reader) {
    decodeError_ = reader.error();
    return Forward(reader);
  }
  reader_.emplace(std::move(*reader), blocks_.NeededBytes(0));
  return Ok();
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
      const BlockGap& gap = gaps_.emplace_back(std::move(*piece->gap));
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
