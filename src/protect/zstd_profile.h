// The Zstandard profile: four encoder classes chosen by the compression level (the decoder: zstd_decoder.h).
//
// Every compression call: empty input -> empty output; otherwise exactly one frame with a content checksum and no
// dictionary ID, a window of at most 4 MiB (fastest) or 8 MiB (others), blocks of at most 64 KiB (fastest) or
// 128 KiB (others).
//
// Threads: a frame of at least kParallelFrameMin input bytes is compressed by libzstd's worker threads, which cut
// its input into jobs of a size set by the level, each job seeing the full window of the input before it. The
// frame depends on the input alone, never on the number of workers (so never on the machine), but differs from
// the frame one thread makes of the same input; smaller frames are made on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "protect/zstd_decoder.h"  // the decoder of these frames

namespace qarc {

enum class EncoderClass { Fastest, Default, Better, Best };

// Frames of at least this many input bytes are compressed by worker threads. Per file, smaller files already run
// side by side on the collecting workers, where threads of their own only cost time and memory (measured on 1.1 GB
// of binaries with 8 MiB here: 7-15% more processor time, 140 MB more peak memory); from this size on a file is
// streamed by one thread, whose frame would otherwise hold one core while the others wait.
constexpr uint64_t kParallelFrameMin = uint64_t(32) << 20;

// The worker threads of a parallel frame, as encoders take them: 0 means the online processors, at least 1 and at
// most 16 (memory grows with each); the run's environment gives it (base/environment.h), tests set it to show that
// it changes no byte.

// The worker threads of a parallel frame for the `frameWorkers` of the run: that many, or for 0 the online
// processors (at most 16).
int ParallelFrameWorkers(int frameWorkers);

// The largest frame the encoder can make of `n` input bytes.
uint64_t ZstdCompressBound(uint64_t n);

// < 3 fastest, < 6 default, < 10 better, otherwise best.
EncoderClass ClassForLevel(int64_t level);

// A single container's globally compressed block is written as independent frames of this many plain bytes each
// (the last one shorter), every frame declaring its content size: a frame that fails to decode then costs only the
// files whose bytes lie in it. Each frame restarts the encoder's history; measured against one frame over the
// whole block (headers, documentation and binaries), 32 MiB costs at most 0.8% at level 3 (4 MiB: 6%), and the
// larger windows of levels 6 and up need 64 MiB to stay within 1%.
uint64_t GlobalFrameSize(int64_t compressionLevel);

// One compression context, reused across calls (not thread-safe; one instance per thread).
class ZstdEncoder {
 public:
  explicit ZstdEncoder(int64_t compressionLevel, int frameWorkers = 0);
  static ZstdEncoder ForIndex();  // default class at level 3, whatever the user chose
  ZstdEncoder(ZstdEncoder&&) noexcept;
  ZstdEncoder& operator=(ZstdEncoder&&) noexcept;
  ~ZstdEncoder();

  EncoderClass encoderClass() const;
  // No error path: when libzstd can't allocate, std::bad_alloc leaves for the operation's GuardAllocation, as it
  // does from the vector the frame is appended to (base/memory.h).
  Bytes Compress(ByteSpan input);
  // Appends the frame for `input` to `out` (nothing for empty input).
  void CompressAppend(ByteSpan input, Bytes& out);
  // Writes the frame for `input` at the start of `out`, which holds at least ZstdCompressBound(input.size()) bytes
  // (a buffer reused from file to file is then never cleared again); returns its length, 0 for empty input.
  size_t CompressInto(ByteSpan input, MutableByteSpan out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarc
