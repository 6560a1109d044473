// The Zstandard profile: four encoder classes chosen by the compression level, and a bounded decoder.
//
// Every compression call: empty input -> empty output; otherwise exactly one frame with a content checksum and no
// dictionary ID, a window of at most 4 MiB (fastest) or 8 MiB (others), blocks of at most 64 KiB (fastest) or
// 128 KiB (others).
#pragma once

#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"

namespace qarc {

enum class EncoderClass { Fastest, Default, Better, Best };

// < 3 fastest, < 6 default, < 10 better, otherwise best.
EncoderClass ClassForLevel(int64_t level);

constexpr uint64_t kMaxDecompressedSize = 64ull << 30;  // per call
constexpr uint64_t kMaxDecoderWindow = 512ull << 20;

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

// A decompression context reused across calls (not thread-safe). Each call behaves like ZstdDecompress.
class ZstdDecoder {
 public:
  ZstdDecoder();
  ZstdDecoder(ZstdDecoder&&) noexcept;
  ZstdDecoder& operator=(ZstdDecoder&&) noexcept;
  ~ZstdDecoder();

  Result<Bytes> Decompress(ByteSpan input);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes any sequence of Zstandard and skippable frames (empty input -> empty output), within the window and
// output limits above, verifying content sizes and checksums. Error texts for the listed conditions are exact:
// "invalid input: magic number mismatch", "window size exceeded", "decompressed size exceeds configured limit",
// "frame size exceeded", "frame size does not match size on stream", "CRC check failed", "unknown dictionary";
// a truncated frame or 1 to 3 stray bytes give "unexpected EOF", other damage libzstd's own error name.
// Memory: the output is allocated up front only for a declared size that the frame's blocks can produce and that
// is within 32 times the frame's compressed size (or 64 MiB); otherwise it grows as bytes are produced.
Result<Bytes> ZstdDecompress(ByteSpan input);

}  // namespace qarc
