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
  return Ok();
}

ByteReader BlockCursor::Bounded(const FileEntry& chunk, uint64_t end) {
  return [this, &chunk, end](MutableByteSpan out) -> Result<size_t> {
    if (pos_ >= end) return size_t(0);
    return pull(&chunk, out.first(size_t(std::min<uint64_t>(out.size(), end - pos_))));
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
  reader_.emplace(std::move(*reader));
  return Ok();
}

Result<size_t> BlockCursor::pull(const FileEntry* chunk, MutableByteSpan out) {
  if (decodeError_) return Fail(*decodeError_);
  if (!ended_) {
    auto n = reader_->Read(out);
    if (!n) {
      decodeError_ = n.error();
      return Forward(n);
    }
    pos_ += *n;
    if (*n > 0) return n;
    ended_ = true;
  }
  return Fail(chunk ? chunkRangeError(*chunk, pos_) : Error(ErrorKind::Corrupt, "block ended"));
}

}  // namespace qarc
