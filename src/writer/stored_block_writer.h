// Turning plain data into a stored data block as it streams by: in global mode one frame over all of it, or
// independent frames of a fixed plain size compressed side by side, then the AES-GCM seal when the container is
// sealed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/byte_stream.h"
#include "base/bytes.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/spill_buffer.h"
#include "format/config.h"
#include "writer/keys.h"
#include "protect/seal_stream.h"  // SealPrefix

namespace qarc {

// Calls `piece` with [offset, offset + length) of `data` in pieces of at most kStreamPiece bytes: views of the
// memory while the data is in memory, else read into `buffer`.
constexpr size_t kStreamPiece = size_t(4) << 20;
Status forEachPiece(SpillBuffer& data, uint64_t offset, uint64_t length, Bytes& buffer,
                    const std::function<Status(ByteSpan)>& piece);

// The plain bytes of each frame of a single container's global block: the run's size when it sets one, else the
// profile's for the level.
uint64_t BlockFrameSize(const Config& config, const Environment& env);

// Turns plain data into a stored data block as it streams by: in global mode one frame over all of it, or frames of
// `frameSize` plain bytes when that is set, then the AES-GCM seal when the container is sealed. The stored bytes
// go to `sink` in order; for a sealed block the first 28 of them are zeros standing for the nonce and tag (emitted
// with the first data), which Finish returns to be written into their place. The nonce is drawn from the run's
// random source when the writer starts, as a whole-buffer seal would draw it; a parallel frame gets the run's frame
// workers, and so do frames compressed side by side (their bytes never depend on the count).
class StoredBlockWriter {
 public:
  StoredBlockWriter(StoredBlockWriter&&) noexcept;
  StoredBlockWriter& operator=(StoredBlockWriter&&) noexcept;
  ~StoredBlockWriter();
  // Fails with the sealing error when the block must be sealed and can't be.
  // `frameSize` 0: one frame over the whole block in global mode.
  static Result<StoredBlockWriter> Start(uint64_t plainSize, const Config& config, const KeyMaterial& keys,
                                         const Environment& env, ByteSink sink, uint64_t frameSize = 0);
  // The next plain piece (not with frames of a fixed size: WriteAll takes those).
  Status Update(ByteSpan plain);
  // All of the plain block, `plainSize` bytes of `data`, in one call (frames of a fixed size are compressed side
  // by side). `data` is spent: its room is given back as it is read, one piece after another (not with frames of
  // a fixed size, read side by side).
  Status WriteAll(SpillBuffer& data);
  // The seal's prefix, or nothing for an unsealed block.
  Result<std::optional<SealPrefix>> Finish();

 private:
  struct Impl;
  explicit StoredBlockWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarc
