// The split set: data-block files "%s%d" of at most SplitSize plain bytes each, then the index container.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/spill_buffer.h"
#include "format/config.h"
#include "format/file_entry.h"
#include "writer/keys.h"
#include "writer/record_list.h"

namespace qarc {

// An index container at `outputFilePath` plus data-block files "%s%d" holding at most SplitSize bytes each. Every
// file is finished under a temporary name before any is renamed into place (the index last), so a failure leaves
// an older set at the same path whole; blocks of an older set beyond the new count are removed after success.
// The index goes through `indexFile` (made by CreateContainerFile). Nonces, UUIDs and timestamps come from `env`.
Status writeSplitArchive(fs::AtomicFile indexFile, const std::string& outputFilePath,
                         const RecordList& originalFileIndex, SpillBuffer& combinedData,
                         const Config& config, const KeyMaterial& keys, const Environment& env, std::ostream& out);

// The number of chunk records that cutting `entries` into blocks of `splitSize` bytes makes, counted without
// cutting them (the writer's own cut, nothing written); counting stops as soon as the result exceeds `stopAbove`.
uint64_t countChunkRecords(const RecordList& entries, int64_t splitSize, uint64_t stopAbove);

// A range of the stored data.
struct StoredRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Writes one data-block file: `baseFilePath` followed by `blockIndex`, holding `ranges` of `data` joined, compressed
// as a whole in global mode and then sealed when the set is sealed, in one streaming pass. Prints
// "Writing block: %s (%d bytes)" first. A sealing failure prints "ERROR encrypting block %d: %v" and is returned;
// nothing is written for that block. The block is returned closed under its temporary name, for the caller to
// rename into place.
Result<fs::AtomicFile> writeDataBlock(const std::string& baseFilePath, uint32_t blockIndex, SpillBuffer& data,
                                      const std::vector<StoredRange>& ranges, const Config& config,
                                      const KeyMaterial& keys, const Environment& env, std::ostream& out);

}  // namespace qarc
