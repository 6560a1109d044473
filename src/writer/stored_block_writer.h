// Turning plain data into a stored data block as it streams by: one frame over all of it in global mode, then the
// AES-GCM seal when the container is sealed.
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

// Turns plain data into a stored data block as it streams by: one frame over all of it in global mode, then the
// AES-GCM seal when the container is sealed. The stored bytes go to `sink` in order; for a sealed block the first
// 28 of them are zeros standing for the nonce and tag (emitted with the first data), which Finish returns to be
// written into their place. The nonce is drawn from the run's random source when the writer starts, as a
// whole-buffer seal would draw it; a parallel frame gets the run's frame workers.
class StoredBlockWriter {
 public:
  StoredBlockWriter(StoredBlockWriter&&) noexcept;
  StoredBlockWriter& operator=(StoredBlockWriter&&) noexcept;
  ~StoredBlockWriter();
  // Fails with the sealing error when the block must be sealed and can't be.
  static Result<StoredBlockWriter> Start(uint64_t plainSize, const Config& config, const KeyMaterial& keys,
                                         const Environment& env, ByteSink sink);
  Status Update(ByteSpan plain);
  // All of the plain block in one call (it is in memory): in global mode the frame a whole-buffer encoder makes.
  Status UpdateWhole(ByteSpan plain);
  // The seal's prefix, or nothing for an unsealed block.
  Result<std::optional<SealPrefix>> Finish();

 private:
  struct Impl;
  explicit StoredBlockWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarc
