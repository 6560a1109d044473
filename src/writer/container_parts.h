// What the single and the split writer share: the record limit, sealing, the index block, the header and the
// metadata parity.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/environment.h"
#include "base/error.h"
#include "format/config.h"
#include "format/file_entry.h"
#include "format/header.h"
#include "writer/keys.h"

namespace qarc {

// "too many index entries: %d (at most 131072 can be stored)" above kMaxIndexRecords: such an index could not be
// read back.
Status checkIndexRecordCount(uint64_t records);

// `plain` sealed under the read key when the container is sealed (EncryptionMode != 0), else `plain` itself; the
// nonce comes from `random`. The plain buffer is taken over and released as soon as the sealed copy exists.
Result<Bytes> sealIfConfigured(Bytes plain, const Config& config, const KeyMaterial& keys, const RandomSource& random);

// A new header with the run's salts (none when the key material has none), created now by the run's clock, with a
// UUID from its random source.
MainHeader newHeader(const Config& config, const KeyMaterial& keys, const Environment& env);

// With FECScheme 1: the metadata parity of the header as it stands (its region fields set, checksum 0, modification
// time still the creation time) and the index block as stored, at MetadataParityLevelFor(FECLevel)
// (MakeMetadataParity). Otherwise empty.
Result<Bytes> metadataParity(const MainHeader& header, ByteSpan storedIndex, const Config& config,
                             ParityKernel kernel);

// Stamps the modification time from `clock`, takes the header checksum and the footer checksum.
void finishRecords(MainHeader& header, Footer& footer, const Clock& clock);

}  // namespace qarc
