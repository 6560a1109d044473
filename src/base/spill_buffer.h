// A growing byte sequence that lives in memory while it is small and moves to an anonymous scratch file beside the
// output once it passes the spill threshold, so that a run's memory does not grow with the size of its data.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/fs.h"

namespace qarc {

class SpillBuffer {
 public:
  // Scratch files go to `dir`. A failure to create one is reported as the output at `outputPath` would report it,
  // since the scratch file stands beside it. Past `threshold` bytes (the run's spill threshold, base/environment.h)
  // the data moves to the scratch file.
  SpillBuffer(std::string dir, std::string outputPath, uint64_t threshold);
  // Bytes already in memory (they spill like appended bytes when they pass the threshold later).
  static SpillBuffer FromBytes(Bytes bytes, std::string dir, std::string outputPath, uint64_t threshold);

  SpillBuffer(SpillBuffer&&) noexcept = default;
  SpillBuffer& operator=(SpillBuffer&&) noexcept = default;

  uint64_t size() const { return spilled() ? fileSize_ + pending_.size() : pending_.size(); }
  bool spilled() const { return file_.fd() >= 0; }

  // Reserves memory for up to `n` bytes while the data is in memory (never beyond the threshold). Only a hint: when
  // that much can't be had, the buffer grows as data comes instead.
  void Reserve(uint64_t n);
  // For data known to pass the threshold: it goes to the scratch file with the first bytes appended, so memory
  // never holds a threshold's worth of it on the way there.
  void SpillAtOnce() {
    if (!spilled()) threshold_ = 0;
  }
  Status Append(ByteSpan data);
  // Appends `n` zero bytes.
  Status AppendZeros(uint64_t n);
  // Overwrites bytes already appended.
  Status WriteAt(uint64_t offset, ByteSpan data);
  // Drops every byte from `size` on.
  Status Truncate(uint64_t size);
  // Reads exactly out.size() bytes at `offset` (within size()).
  Status ReadAt(uint64_t offset, MutableByteSpan out);
  // Writes [offset, offset + length) to the current position of `to`.
  Status CopyTo(uint64_t offset, uint64_t length, fs::File& to);
  // Writes every byte to the current position of `to` and empties the buffer. A scratch file is copied in pieces,
  // each piece's room given back once copied, so the pages the copy takes are the ones just freed rather than
  // fresh ones: the data occupies memory (page cache) once, not twice, on its way into the output.
  Status MoveTo(fs::File& to);
  // The bytes [offset, offset + length) will not be read again: their room (in memory or in the scratch file) is
  // given back where the platform can (in memory, the whole pages inside the range), so that what is written next
  // can take the pages they held instead of fresh ones. What they read afterwards is undefined.
  void Release(uint64_t offset, uint64_t length);
  // Writes out the appended bytes a spilled buffer still holds in memory: until the next change, ReadAt touches
  // nothing but the file (or the memory), and reads may run side by side.
  Status Flush() { return flush(); }

  // The contents while they are in memory (not spilled()).
  const Bytes& memory() const { return pending_; }
  Bytes TakeMemory();

 private:
  Status spill();
  Status flush();
  Status writeFile(uint64_t offset, ByteSpan data);
  Error spillError(const Error& e, const char* op) const;

  std::string dir_;
  std::string outputPath_;
  uint64_t threshold_ = 0;
  // The contents while in memory; once spilled, appended bytes not yet written to the file.
  Bytes pending_;
  fs::File file_;
  uint64_t fileSize_ = 0;
};

}  // namespace qarc
