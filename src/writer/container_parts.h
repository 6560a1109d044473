// What the single and the split writer share: the index's size limit, sealing, the index block, the header and the
// metadata parity.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/environment.h"
#include "base/error.h"
#include "format/config.h"
#include "format/file_entry.h"
#include "format/header.h"
#include "writer/keys.h"
#include "writer/record_list.h"

namespace qarc {

// "index too large: N entries need B bytes (at most 1073741824 can be stored)" when an index of `records` records
// takes `bytes` bytes, more than kMaxIndexSize: it could not be read back. `atLeast` words B as a bound ("at least
// B bytes"), for a count made before the records are complete.
Status checkIndexSize(uint64_t records, uint64_t bytes, bool atLeast = false);

// "Warning: N entries: readers limited to 131072 records cannot read this archive" on `out` when `records` exceeds
// kCborMaxArrayElements, the limit such readers apply to the index too.
void warnAboutRecordCount(uint64_t records, std::ostream& out);

// The compressed index block (before any seal) of `entries`, whose serialized form takes `size` bytes
// (SerializedSize): the frame ZstdEncoder::ForIndex makes of SerializeIndex of the records, byte for byte. From
// kParallelFrameMin bytes on, whose frame worker threads make, the serialized index goes to the encoder in pieces
// and is never held whole, on a few workers (a dozen cost 200 MiB of context for no time worth having); a shorter
// one is compressed whole, as one thread's frame of it depends on that.
Result<Bytes> compressIndex(const RecordList& entries, uint64_t size);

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
