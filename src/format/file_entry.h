// FileEntry: one index record per file (single container) or per chunk (split set), and its CBOR form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_stream.h"
#include "base/bytes.h"
#include "base/compact_text.h"
#include "base/error.h"
#include "format/cbor_wellformed.h"
#include "format/entry_extras.h"

namespace qarc {

// The decoded index is at most 1 GiB, and it holds at most kMaxIndexRecords records. Readers that apply the
// general array limit of the decoder to the index too read at most kCborMaxArrayElements of them.
inline constexpr uint64_t kMaxIndexSize = uint64_t(1) << 30;
constexpr size_t kMaxIndexRecords = kCborMaxTopLevelElements;

// The fields are those of a record, with the format's names; they are declared widest first, so that the struct has
// no padding but two bytes at its end (the written order is that of the record, file_entry.cpp).
struct FileEntry {
  int64_t CreationTime = 0;
  int64_t ModificationTime = 0;
  uint64_t UncompressedSize = 0;
  uint64_t DataOffset = 0;
  uint64_t DataSize = 0;
  ExtrasBox Extras;  // pairs of our own after the 17 (format/entry_extras.h); empty by default
  CompactText Path;
  CompactText Type;
  CompactText OriginalFilename;
  uint32_t Checksum = 0;
  uint32_t BlockFileIndex = 0;
  uint32_t ChunkIndex = 0;
  uint32_t TotalChunks = 0;
  uint16_t Permissions = 0;
  uint8_t Status = 0;
  uint8_t Compression = 0;
  CompactBytes UUID;
  CompactBytes ChunkGroupId;

  bool operator==(const FileEntry&) const = default;
};
static_assert(sizeof(FileEntry) <= 152);

// The CBOR bytes of the list: a definite array of 17-pair maps in field order, shortest heads (a record with extras
// has their pairs after the 17); an empty list is the single byte 0xF6.
Bytes SerializeIndex(const std::vector<FileEntry>& entries);
// The same bytes handed to `sink` in pieces of about `pieceSize` bytes (whole records; a record longer than that is
// a piece of its own length), so that a large index is never held whole; the first failure of `sink` is returned.
Status SerializeIndexInPieces(const std::vector<FileEntry>& entries, size_t pieceSize, const ByteSink& sink);
// The exact length of SerializeIndex(entries), and of one record in it.
uint64_t SerializedIndexSize(const std::vector<FileEntry>& entries);
uint64_t SerializedRecordSize(const FileEntry& entry);
// One record's bytes as they stand in SerializeIndex, appended to `out`; and the head an index of `count` records
// opens with (the array's, or for no records the whole index, 0xF6).
void AppendSerializedRecord(const FileEntry& entry, Bytes& out);
Bytes IndexHead(uint64_t count);

// Decodes the plain index bytes. Well-formedness and limits are checked over the whole input first; any error
// rejects the whole list. Errors are of kind Corrupt, but for memory that can't be had ("cbor: not enough memory to
// decode the index", TooLarge).
Result<std::vector<FileEntry>> DeserializeIndex(ByteSpan data);
// The same for bytes that are not needed afterwards: their memory is given back as the records are decoded, so a
// large index is not held twice (as bytes and as records). `data` is left empty.
Result<std::vector<FileEntry>> DeserializeIndex(Bytes&& data);

// The same for an index of `total` bytes pulled from `read` (which returns 0 at the end): each record is checked
// and decoded as it arrives, so the bytes are never held whole (a window of a few MiB, or of the longest record).
// From 8 MiB on the records are decoded on a thread of their own, behind the reads and the well-formedness pass.
// Same results and errors as over the whole input; a failure of `read` is returned in place of any error of the
// bytes before it (what is left is read first), as if the input had been read whole before it was decoded.
Result<std::vector<FileEntry>> DeserializeIndexStream(uint64_t total, const ByteReader& read);

// The group key: ChunkGroupId when it holds exactly 16 bytes, else all bytes of UUID.
Bytes groupID(const FileEntry& entry);
// The same bytes where the entry holds them (valid while it lives and is not changed).
ByteSpan GroupKey(const FileEntry& entry);

}  // namespace qarc
