// The one Zstandard decoder: a pull-style reader over any sequence of Zstandard and skippable frames, and the
// whole-buffer and push-style calls built on it.
//
// Every road decodes alike: frames and skippable frames in sequence (empty input -> empty output), a window of at
// most kMaxDecoderWindow, at most kMaxDecompressedSize bytes in all, content sizes and checksums verified. Error
// texts for the listed conditions are exact: "invalid input: magic number mismatch", "window size exceeded",
// "decompressed size exceeds configured limit", "frame size exceeded", "frame size does not match size on stream",
// "CRC check failed", "unknown dictionary"; a truncated frame or 1 to 3 stray bytes give "unexpected EOF", other
// damage libzstd's own error name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/byte_stream.h"
#include "base/bytes.h"
#include "base/error.h"

namespace qarc {

constexpr uint64_t kMaxDecompressedSize = 64ull << 30;  // per input
constexpr uint64_t kMaxDecoderWindow = 512ull << 20;

// Pulls plain bytes out of compressed input, like a file read: Read fills `out` and returns fewer bytes only at
// the end of the input (0 once it has ended cleanly). A fault ends the stream: the bytes that the decoder produced
// before it are handed out first, then every later call returns the error. Which bytes precede a fault does not
// depend on the sizes the caller asks for: the decoder works in steps of a fixed size and hands out a step only
// when it succeeded, so readers of one damaged input agree on where the damage starts. Memory stays bounded by the
// window and a 1 MiB input buffer, whatever the size of the data.
class ZstdReader {
 public:
  explicit ZstdReader(ByteReader read);
  explicit ZstdReader(ByteSpan input);  // `input` must outlive the reader; read where it lies
  // As above, producing at most `limit` bytes in all (capped at kMaxDecompressedSize): more is the fault
  // "decompressed size exceeds configured limit", found before a byte beyond the limit is handed out.
  ZstdReader(ByteReader read, uint64_t limit);
  ZstdReader(ByteSpan input, uint64_t limit);
  ZstdReader(ZstdReader&&) noexcept;
  ZstdReader& operator=(ZstdReader&&) noexcept;
  ~ZstdReader();

  Result<size_t> Read(MutableByteSpan out);

  // Where the frame being decoded began, or where the next one is to begin when the reader stands between frames
  // (a fault in a frame's header is found there): input bytes consumed before it, plain bytes produced before it.
  struct FramePosition {
    uint64_t input = 0;
    uint64_t output = 0;
  };
  FramePosition FrameStart() const;
  // Input bytes consumed so far: memory input before this point is not read again.
  uint64_t InputConsumed() const;

 private:
  friend class ZstdDecoder;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A decompression context reused across whole-buffer calls (not thread-safe). Each call behaves like ZstdDecompress.
class ZstdDecoder {
 public:
  ZstdDecoder();
  ZstdDecoder(ZstdDecoder&&) noexcept;
  ZstdDecoder& operator=(ZstdDecoder&&) noexcept;
  ~ZstdDecoder();

  Result<Bytes> Decompress(ByteSpan input, uint64_t limit = kMaxDecompressedSize);
  // The same result decoded into `buffer`, which only grows (its bytes past the result are left as they were), so
  // that a buffer reused across inputs costs neither an allocation nor a fill per input. The span is valid until
  // `buffer` changes.
  Result<ByteSpan> DecompressInto(ByteSpan input, Bytes& buffer, uint64_t limit = kMaxDecompressedSize);
  // As ZstdDecompressStream, with this context and its step buffer reused: `input` read where it lies, or pulled
  // from `read`.
  Status DecompressStream(ByteSpan input, const ByteSink& sink, uint64_t limit = kMaxDecompressedSize);
  Status DecompressStream(const ByteReader& read, const ByteSink& sink, uint64_t limit = kMaxDecompressedSize);

 private:
  std::unique_ptr<ZstdReader::Impl> impl_;
};

// The whole input decoded into one buffer, all or nothing. Memory: a frame is decoded in one shot into exactly its
// declared size only when its blocks can produce that size and it is within 32 times the frame's compressed size
// (or 64 MiB); otherwise the output grows as bytes are produced.
Result<Bytes> ZstdDecompress(ByteSpan input);
// As above with a limit of its own on the output (capped at kMaxDecompressedSize); the buffer never grows past
// `limit` + one step.
Result<Bytes> ZstdDecompress(ByteSpan input, uint64_t limit);

// Everything `read` yields, decoded and handed to `sink` in order. On failure some bytes before the fault may
// already have reached the sink (those ZstdReader hands out); the caller must not trust them.
// `limit` bounds the output as for ZstdReader.
Status ZstdDecompressStream(const ByteReader& read, const ByteSink& sink, uint64_t limit = kMaxDecompressedSize);

// An upper bound of what decoding `input` can produce (declared sizes, or blocks times the largest block);
// UINT64_MAX when the input is not a well-formed frame sequence.
uint64_t ZstdDecompressedBound(ByteSpan input);
// What decoding `input` produces when every frame in it declares its size (skippable frames count 0), else nothing.
// Declared sizes are verified as the frames are decoded, so a wrong one is a fault of the decoding.
std::optional<uint64_t> ZstdDeclaredSize(ByteSpan input);

}  // namespace qarc
