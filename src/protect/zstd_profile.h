// The Zstandard profile: four encoder classes chosen by the compression level (the decoder: zstd_decoder.h).
//
// Every compression call: empty input -> empty output; otherwise exactly one frame with a content checksum and no
// dictionary ID, a window of at most 4 MiB (fastest) or 8 MiB (others), blocks of at most 64 KiB (fastest) or
// 128 KiB (others).
#pragma once

#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "protect/zstd_decoder.h"  // the decoder of these frames

namespace qarc {

enum class EncoderClass { Fastest, Default, Better, Best };

// The largest frame the encoder can make of `n` input bytes.
uint64_t ZstdCompressBound(uint64_t n);

// < 3 fastest, < 6 default, < 10 better, otherwise best.
EncoderClass ClassForLevel(int64_t level);

// One compression context, reused across calls (not thread-safe; one instance per thread).
class ZstdEncoder {
 public:
  explicit ZstdEncoder(int64_t compressionLevel);
  static ZstdEncoder ForIndex();  // default class at level 3, whatever the user chose
  ZstdEncoder(ZstdEncoder&&) noexcept;
  ZstdEncoder& operator=(ZstdEncoder&&) noexcept;
  ~ZstdEncoder();

  EncoderClass encoderClass() const;
  // Never fails (a libzstd allocation failure aborts the process with a message).
  Bytes Compress(ByteSpan input);
  // Appends the frame for `input` to `out` (nothing for empty input).
  void CompressAppend(ByteSpan input, Bytes& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarc
