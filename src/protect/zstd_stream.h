// Zstandard in a stream: one frame of a size known in advance, written piece by piece, with the frames of the
// whole-buffer profile (zstd_profile.h); memory stays bounded by the window, whatever the size of the data.
// Decoding in pieces: ZstdReader and ZstdDecompressStream (zstd_decoder.h).
#pragma once

#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "base/byte_stream.h"
#include "protect/zstd_decoder.h"  // ZstdReader, ZstdDecompressStream

namespace qarc {

// One frame at a time with the class parameters of `compressionLevel`; the input size is pledged up front and
// recorded in the frame header. Empty input gives no bytes at all. Errors carry libzstd's name of the failure, of
// kind TooLarge when memory ran out; the constructor, which has no error path, raises std::bad_alloc then.
class ZstdStreamEncoder {
 public:
  // `frameWorkers` as ZstdEncoder takes it (zstd_profile.h).
  explicit ZstdStreamEncoder(int64_t compressionLevel, int frameWorkers = 0);
  // An encoder for the frames of a block cut into frames of GlobalFrameSize (zstd_profile.h), several of which may
  // be made side by side: every frame on `workers` threads of libzstd's (at least one), in jobs that keep the
  // frames small and the context's memory low. The frames depend neither on `workers` nor on how many are made at
  // once.
  static ZstdStreamEncoder ForBlockFrames(int64_t compressionLevel, int workers);
  ZstdStreamEncoder(ZstdStreamEncoder&&) noexcept;
  ZstdStreamEncoder& operator=(ZstdStreamEncoder&&) noexcept;
  ~ZstdStreamEncoder();

  // Starts a frame of exactly `size` input bytes (any frame in progress is dropped).
  Status Begin(uint64_t size);
  // Compresses the next input piece; compressed bytes go to `sink` as they are ready.
  Status Update(ByteSpan input, const ByteSink& sink);
  // The whole pledged input in one call, ending the frame: the frame a whole-buffer ZstdEncoder makes of it, byte
  // for byte. Finish then adds nothing.
  Status UpdateWhole(ByteSpan input, const ByteSink& sink);
  // Ends the frame: the last blocks and the checksum go to `sink`. Fails when the input fell short of the pledge.
  Status Finish(const ByteSink& sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarc
