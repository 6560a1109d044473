// Test helper: assembles containers and split sets by hand from the format modules, so that every region and field
// can be set or damaged precisely. Not a writer: no parity, and nothing is checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "format/file_entry.h"
#include "format/header.h"
#include "protect/seal.h"

namespace qarc::craft {

// Header field offsets, for patching assembled bytes.
constexpr size_t kModificationAt = 32;
constexpr size_t kFileIndexOffsetAt = 108;
constexpr size_t kFileIndexLengthAt = 116;
constexpr size_t kFileIndexCompressionAt = 124;
constexpr size_t kEncryptionModeAt = 126;
constexpr size_t kKDFIterationsAt = 255;
constexpr size_t kFECDataOffsetAt = 261;
constexpr size_t kFECDataLengthAt = 269;
constexpr size_t kReservedAt = 281;

struct SplitSet {
  Bytes indexContainer;
  std::vector<Bytes> blocks;  // block n is written to indexPath + n
};

class ArchiveBuilder {
 public:
  // Settings; change them before adding files.
  bool global = false;      // GlobalCompression
  uint64_t frameSize = 0;   // global: the block in frames of this many plain bytes (the last shorter); 0: one frame
  std::string password;     // non-empty: sealed (EncryptionMode 1)
  uint32_t kdfIterations = 1000;

  // The records and the stored bytes (per-file: each file's own frame; global: the contents), in file order.
  std::vector<FileEntry> entries;
  Bytes stored;

  // Adds one file record; returns its position in `entries`.
  size_t AddFile(const std::string& path, std::string_view content, uint16_t permissions = 0644);

  MainHeader Header() const;                  // region fields 0, checksum 0
  Bytes IndexBlock(const std::vector<FileEntry>& records) const;  // CBOR, compressed, sealed when a password is set
  Bytes IndexBlock() const { return IndexBlock(entries); }
  Bytes SealIfNeeded(Bytes plain) const;

  // header ‖ index block ‖ data block ‖ footer, region fields set from the lengths.
  static Bytes Assemble(MainHeader header, ByteSpan indexBlock, ByteSpan dataBlock);
  Bytes Container() const;

  // Cuts `stored` into blocks of at most `blockSize` bytes; files become chunk records sharing a 16-byte group id.
  // An empty file gets one zero-length chunk in the block where the next byte would go.
  SplitSet Split(uint64_t blockSize) const;
  // Assembles a split set from given chunk records and block contents (plain: compressed/sealed here).
  SplitSet SplitFrom(const std::vector<FileEntry>& chunks, const std::vector<Bytes>& plainBlocks) const;

  std::optional<SecretKey> Key() const;

 private:
  Bytes salt_ = Bytes(SaltSize, 0x5a);
};

// Hand-made CBOR for records the serializer would never write (odd keys, duplicates).
struct CborPair {
  std::string key;
  Bytes value;  // an encoded CBOR item
};
Bytes CborText(std::string_view s);
Bytes CborBytes(ByteSpan b);
Bytes CborUint(uint64_t v);
Bytes CborArrayOfMaps(const std::vector<std::vector<CborPair>>& records);
// All 17 pairs of an entry, in field order.
std::vector<CborPair> CborPairsOf(const FileEntry& e);

}  // namespace qarc::craft
