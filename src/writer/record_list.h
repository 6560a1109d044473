// The index records a create run makes, held in their serialized form: a run of millions of files keeps a small
// part of the records' size in memory until the index is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "format/file_entry.h"

namespace qarc {

// Records in order, serialized as they are appended (AppendSerializedRecord) into pieces of about kPiece bytes;
// each full piece is compressed at Zstandard's fastest level, the last one stays plain. Records of generated
// source trees take ~51 bytes each here (331 serialized; as FileEntry values 152 bytes and a block for each path
// longer than 15 bytes).
// Appending may throw std::bad_alloc (for the operation's GuardAllocation, base/memory.h); the reading calls
// report a fault of their own pieces as an error.
class RecordList {
 public:
  static constexpr size_t kPiece = size_t(1) << 20;

  RecordList();
  RecordList(RecordList&&) noexcept;
  RecordList& operator=(RecordList&&) noexcept;
  ~RecordList();
  static RecordList Of(const std::vector<FileEntry>& entries);

  void Append(const FileEntry& entry);

  uint64_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // SerializedIndexSize of the records.
  uint64_t SerializedSize() const;
  // The bytes of SerializeIndex of the records, handed to `sink` in pieces: the head, then whole records.
  Status Serialize(const ByteSink& sink) const;
  // Each record decoded again, in order (a piece at a time is held decoded).
  Status ForEach(const std::function<Status(const FileEntry&)>& each) const;
  std::vector<FileEntry> Entries() const;  // every record decoded (for small lists and tests)

 private:
  struct Piece {
    Bytes bytes;             // compressed, or the plain bytes of the last piece
    uint64_t records = 0;
    uint64_t plainSize = 0;
  };
  Status forEachPlain(const std::function<Status(ByteSpan plain, uint64_t records)>& each) const;
  void seal();  // compresses the open piece and opens the next

  std::vector<Piece> pieces_;  // full pieces, compressed
  Bytes open_;                 // the open piece, plain
  uint64_t openRecords_ = 0;
  uint64_t count_ = 0;
  uint64_t recordBytes_ = 0;
  struct Codec;
  std::unique_ptr<Codec> codec_;  // made with the first full piece
};

}  // namespace qarc
