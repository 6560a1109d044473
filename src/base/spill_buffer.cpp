#include "base/spill_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/memory.h"

namespace qarc {
namespace {

// Appended bytes are gathered to this size before they are written to the scratch file.
constexpr size_t kWriteBuffer = size_t(4) << 20;
// MoveTo copies a scratch file in pieces of this size.
constexpr uint64_t kMovePiece = uint64_t(8) << 20;

}  // namespace

SpillBuffer::SpillBuffer(std::string dir, std::string outputPath, uint64_t threshold)
    : dir_(std::move(dir)), outputPath_(std::move(outputPath)), threshold_(threshold) {}

SpillBuffer SpillBuffer::FromBytes(Bytes bytes, std::string dir, std::string outputPath, uint64_t threshold) {
  SpillBuffer b(std::move(dir), std::move(outputPath), threshold);
  // Bytes beyond the threshold stay in memory here; the size is checked only when something is
  // appended.
  b.pending_ = std::move(bytes);
  return b;
}

void SpillBuffer::Reserve(uint64_t n) {
  if (spilled()) return;
  // Only a hint: memory that can't be had now is asked for again as the data grows.
  (void)GuardAllocation([&]() -> Status {
    ReserveLarge(pending_, size_t(std::min<uint64_t>(n, threshold_)));
    return Ok();
  });
}

Error SpillBuffer::spillError(const Error& e, const char* op) const {
  // "<op> <dir>/.qarc-….spill: <cause>" would name a file the user never sees; the cause is the output's.
  return fs::AtPath(e, op, outputPath_);
}

Status SpillBuffer::spill() {
  auto f = fs::File::CreateSpill(dir_);
  if (!f) return Fail(spillError(f.error(), "open"));
  file_ = std::move(*f);
  if (auto s = writeFile(0, pending_); !s) {
    // Dropping the file makes spilled() false again, so pending_ still counts as the whole
    // contents after a failed write.
    file_ = fs::File();
    return s;
  }
  fileSize_ = pending_.size();
  // Swapping with a temporary gives the memory back, where clear() would keep the capacity.
  Bytes().swap(pending_);
  pending_.reserve(kWriteBuffer);
  return Ok();
}

Status SpillBuffer::writeFile(uint64_t offset, ByteSpan data) {
  auto s = file_.WriteAt(offset, data);
  if (!s) return Fail(spillError(s.error(), "write"));
  return Ok();
}

Status SpillBuffer::flush() {
  if (!spilled() || pending_.empty()) return Ok();
  // On failure neither pending_ nor fileSize_ changes, so a later flush writes the same bytes at
  // the same offset.
  if (auto s = writeFile(fileSize_, pending_); !s) return s;
  fileSize_ += pending_.size();
  pending_.clear();
  return Ok();
}

Status SpillBuffer::Append(ByteSpan data) {
  if (data.empty()) return Ok();
  if (!spilled()) {
    if (pending_.size() + data.size() <= threshold_) {
      pending_.insert(pending_.end(), data.begin(), data.end());
      return Ok();
    }
    if (auto s = spill(); !s) return s;
  }
  if (pending_.size() + data.size() <= kWriteBuffer) {
    pending_.insert(pending_.end(), data.begin(), data.end());
    return Ok();
  }
  if (auto s = flush(); !s) return s;
  // pending_ is empty now. With 3 MiB waiting, a 2 MiB append flushes the 3 and buffers the 2,
  // while a 4 MiB append goes straight to the file.
  if (data.size() < kWriteBuffer) {
    pending_.insert(pending_.end(), data.begin(), data.end());
    return Ok();
  }
  if (auto s = writeFile(fileSize_, data); !s) return s;
  fileSize_ += data.size();
  return Ok();
}

Status SpillBuffer::AppendZeros(uint64_t n) {
  if (n == 0) return Ok();
  if (!spilled() && pending_.size() + n <= threshold_) {
    pending_.resize(pending_.size() + size_t(n));
    return Ok();
  }
  if (!spilled())
    if (auto s = spill(); !s) return s;
  // The waiting tail comes before the zeros, so it must reach the file before the file is
  // extended.
  if (auto s = flush(); !s) return s;
  // Extending the file leaves a hole that reads as zeros and takes no space until written.
  if (auto s = file_.Resize(fileSize_ + n); !s) return Fail(fs::AtPath(s.error(), "write", outputPath_));
  fileSize_ += n;
  return Ok();
}

Status SpillBuffer::WriteAt(uint64_t offset, ByteSpan data) {
  // Subtracting from size() avoids offset + data.size(), which could wrap around and pass the
  // check.
  if (offset > size() || data.size() > size() - offset) return Fail("write beyond the end of a scratch buffer");
  if (!spilled()) {
    std::memcpy(pending_.data() + offset, data.data(), data.size());
    return Ok();
  }
  if (offset < fileSize_) {
    // A write may straddle the split: with 100 bytes in the file and 50 pending, 20 bytes at
    // offset 90 put 10 in the file and 10 at the start of pending_.
    const size_t inFile = size_t(std::min<uint64_t>(data.size(), fileSize_ - offset));
    if (auto s = writeFile(offset, data.first(inFile)); !s) return s;
    data = data.subspan(inFile);
    offset += inFile;
  }
  if (!data.empty()) std::memcpy(pending_.data() + (offset - fileSize_), data.data(), data.size());
  return Ok();
}

Status SpillBuffer::Truncate(uint64_t newSize) {
  if (newSize >= size()) return Ok();
  if (!spilled()) {
    pending_.resize(size_t(newSize));
    return Ok();
  }
  if (newSize >= fileSize_) {
    pending_.resize(size_t(newSize - fileSize_));
    return Ok();
  }
  // The new end lies inside the file, so the whole tail is beyond it.
  pending_.clear();
  if (auto s = file_.Resize(newSize); !s) return Fail(fs::AtPath(s.error(), "write", outputPath_));
  fileSize_ = newSize;
  return Ok();
}

Status SpillBuffer::ReadAt(uint64_t offset, MutableByteSpan out) {
  if (offset > size() || out.size() > size() - offset) return Fail("read beyond the end of a scratch buffer");
  if (!spilled()) {
    std::memcpy(out.data(), pending_.data() + offset, out.size());
    return Ok();
  }
  // The range may reach into the tail, and the read below sees only the file.
  if (auto s = flush(); !s) return s;
  return file_.ReadExactAt(offset, out);
}

Status SpillBuffer::CopyTo(uint64_t offset, uint64_t length, fs::File& to) {
  if (offset > size() || length > size() - offset) return Fail("read beyond the end of a scratch buffer");
  if (length == 0) return Ok();
  if (!spilled()) return to.WriteAll(ByteSpan(pending_).subspan(size_t(offset), size_t(length)));
  if (auto s = flush(); !s) return s;
  return fs::CopyRange(file_, offset, length, to);
}

void SpillBuffer::Release(uint64_t offset, uint64_t length) {
  if (offset >= size()) return;
  length = std::min(length, size() - offset);
  if (!spilled()) return ReleasePages(pending_.data() + offset, size_t(length));
  if (offset < fileSize_) file_.Discard(offset, std::min(length, fileSize_ - offset));
}

Status SpillBuffer::MoveTo(fs::File& to) {
  if (!spilled()) {
    if (auto s = to.WriteAll(pending_); !s) return s;
    Bytes().swap(pending_);
    return Ok();
  }
  if (auto s = flush(); !s) return s;
  for (uint64_t at = 0; at < fileSize_; at += kMovePiece) {
    const uint64_t n = std::min<uint64_t>(kMovePiece, fileSize_ - at);
    if (auto s = fs::CopyRange(file_, at, n, to); !s) return s;
    file_.Discard(at, n);
  }
  fileSize_ = 0;  // what the file still holds lies past the end: holes
  return Ok();
}

Bytes SpillBuffer::TakeMemory() {
  // Once spilled, pending_ is just the unwritten tail, so this yields the full contents only while
  // spilled() is false.
  Bytes b = std::move(pending_);
  pending_ = Bytes();
  return b;
}

}  // namespace qarc
