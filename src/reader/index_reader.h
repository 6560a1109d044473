// Opening a container's index, keeping the derived key so that one run derives it only once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "format/file_entry.h"
#include "format/container.h"
#include "protect/seal.h"

namespace qarc {

// The longest index block such an index can be stored in (compressed, and sealed).
uint64_t MaxStoredIndexSize();

struct OpenedIndex {
  std::vector<FileEntry> entries;
  MainHeader header;
  std::optional<SecretKey> readKey;  // present exactly when the header's EncryptionMode is not 0
  Bytes plain;  // the index as decoded (unsealed, uncompressed), kept only when asked for
  uint64_t plainSize = 0;  // its length, kept or not
};

// ReadFileIndex, also handing back the read key it derived for a sealed container.
Result<OpenedIndex> openFileIndex(const std::string& filePath, std::string_view password);
// The same for a `file` already open whose records ReadContainer gave as `container` (its failure included).
Result<OpenedIndex> openContainerIndex(const fs::File& file, const Result<Container>& container,
                                       std::string_view password);

// Whether the container at `filePath` is sealed (its header's EncryptionMode), read from the header alone.
Result<bool> ArchiveIsSealed(const std::string& filePath);

// Steps 4 on of ReadFileIndex for a header the caller has read (and possibly mended) itself: the index block of
// `file` where `header` places it, opened, decompressed and decoded with the same errors. `keepPlain` keeps the
// decoded bytes (the metadata parity covers them).
Result<OpenedIndex> openIndexBlock(const fs::File& file, const MainHeader& header, std::string_view password,
                                   bool keepPlain);
// The same for the index block's bytes `block` as stored (a block the metadata parity rebuilt).
Result<OpenedIndex> openIndexBytes(Bytes block, const MainHeader& header, std::string_view password, bool keepPlain);

// The error a positioned read gives for a region [offset, offset + length) of a file of `fileSize` bytes that
// runs past the end: "EOF" when the region starts at or after the end, else "unexpected EOF". Lets bounds be
// checked before a buffer for the region is made, with the same words as the read itself.
Error regionPastEndError(uint64_t offset, uint64_t fileSize);

}  // namespace qarc
