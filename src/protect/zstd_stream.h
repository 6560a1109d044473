// Zstandard in a stream: one frame of a size known in advance, written piece by piece, and a decoder that reads
// its input and hands on its output in pieces. Frames and errors are those of the whole-buffer profile
// (zstd_profile.h); memory stays bounded by the window, whatever the size of the data.
#pragma once

#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "protect/byte_stream.h"

namespace qarc {

// One frame at a time with the class parameters of `compressionLevel`; the input size is pledged up front and
// recorded in the frame header. Empty input gives no bytes at all.
class ZstdStreamEncoder {
 public:
  explicit ZstdStreamEncoder(int64_t compressionLevel);
  ZstdStreamEncoder(ZstdStreamEncoder&&) noexcept;
  ZstdStreamEncoder& operator=(ZstdStreamEncoder&&) noexcept;
  ~ZstdStreamEncoder();

  // Starts a frame of exactly `size` input bytes (any frame in progress is dropped).
  void Begin(uint64_t size);
  // Compresses the next input piece; compressed bytes go to `sink` as they are ready.
  Status Update(ByteSpan input, const ByteSink& sink);
  // Ends the frame: the last blocks and the checksum go to `sink`. Fails when the input fell short of the pledge.
  Status Finish(const ByteSink& sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes everything `read` yields, exactly as ZstdDecompress would (frames, skippable frames, limits, error
// texts), handing the produced bytes to `sink` in order. On failure some bytes of the failing frame may already
// have reached the sink; the caller must not use them.
Status ZstdDecompressStream(const ByteReader& read, const ByteSink& sink);

// An upper bound of what decoding `input` can produce (declared sizes, or blocks times the largest block);
// UINT64_MAX when the input is not a well-formed frame sequence.
uint64_t ZstdDecompressedBound(ByteSpan input);

}  // namespace qarc
