// What the single and the split writer share: the record limit, sealing, the index block, the metadata parity and
// the final write of a container.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/spill_buffer.h"
#include "format/config.h"
#include "format/file_entry.h"
#include "format/header.h"
#include "base/byte_stream.h"
#include "protect/seal.h"
#include "protect/seal_stream.h"
#include "protect/zstd_stream.h"

namespace qarc {

// "too many index entries: %d (at most 131072 can be stored)" above kMaxIndexRecords: such an index could not be
// read back.
Status checkIndexRecordCount(uint64_t records);

// `plain` sealed under the read key when the container is sealed (EncryptionMode != 0), else `plain` itself. The
// plain buffer is taken over and released as soon as the sealed copy exists.
Result<Bytes> sealIfConfigured(Bytes plain, const Config& config, const KeyMaterial& keys);

// The index block: CBOR of `entries`, one frame of the index encoder, sealed as configured. The CBOR bytes are kept
// for the metadata parity.
struct IndexBlock {
  Bytes uncompressed;
  Bytes stored;
};
Result<IndexBlock> makeIndexBlock(const std::vector<FileEntry>& entries, const Config& config,
                                  const KeyMaterial& keys);

// A new header with the run's salts (none when the key material has none).
MainHeader newHeader(const Config& config, const KeyMaterial& keys);

// With FECScheme 1: the level-10 parity of the header as it stands (its region fields set, checksum 0,
// modification time still the creation time) followed by the CBOR index. Otherwise empty.
Result<Bytes> metadataParity(const MainHeader& header, ByteSpan uncompressedIndex, const Config& config);

// Stamps the modification time, takes the header checksum and the footer checksum.
void finishRecords(MainHeader& header, Footer& footer);

// Writes header, `regions` in order and footer to a temporary file beside `path` (bits 0666 before the umask) and
// renames it over `path` once complete. On failure an existing file at `path` is untouched and the temporary file
// is removed.
Status writeContainer(const std::string& path, const MainHeader& header, std::span<const ByteSpan> regions,
                      const Footer& footer);

// Calls `piece` with [offset, offset + length) of `data` in pieces of at most kStreamPiece bytes: views of the
// memory while the data is in memory, else read into `buffer`.
constexpr size_t kStreamPiece = size_t(4) << 20;
Status forEachPiece(SpillBuffer& data, uint64_t offset, uint64_t length, Bytes& buffer,
                    const std::function<Status(ByteSpan)>& piece);

// Turns plain data into a stored data block as it streams by: one frame over all of it in global mode, then the
// AES-GCM seal when the container is sealed. The stored bytes go to `sink` in order; for a sealed block the first
// 28 of them are zeros standing for the nonce and tag (emitted with the first data), which Finish returns to be
// written into their place. The nonce is drawn when the writer starts, as a whole-buffer seal would draw it.
class StoredBlockWriter {
 public:
  // Fails with the sealing error when the block must be sealed and can't be.
  static Result<StoredBlockWriter> Start(uint64_t plainSize, const Config& config, const KeyMaterial& keys,
                                         ByteSink sink);
  Status Update(ByteSpan plain);
  // The seal's prefix, or nothing for an unsealed block.
  Result<std::optional<SealPrefix>> Finish();

 private:
  StoredBlockWriter() = default;
  Status sealed(ByteSpan compressed);
  ByteSink sink_;
  std::optional<ZstdStreamEncoder> encoder_;
  std::optional<StreamSealer> sealer_;
  Bytes cipher_;
  bool prefixPending_ = false;  // the zeros standing for the prefix are still to be emitted
};

}  // namespace qarc
