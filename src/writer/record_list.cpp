#include "writer/record_list.h"

#include <memory>

#include "protect/zstd_decoder.h"
#include "protect/zstd_profile.h"

namespace qarc {

struct RecordList::Codec {
  ZstdEncoder encoder{1};
};

RecordList::RecordList() = default;
RecordList::RecordList(RecordList&&) noexcept = default;
RecordList& RecordList::operator=(RecordList&&) noexcept = default;
RecordList::~RecordList() = default;

RecordList RecordList::Of(const std::vector<FileEntry>& entries) {
  RecordList list;
  for (const FileEntry& e : entries) list.Append(e);
  return list;
}

void RecordList::Append(const FileEntry& entry) {
  if (open_.empty()) open_.reserve(kPiece + kPiece / 8);
  const size_t before = open_.size();
  AppendSerializedRecord(entry, open_);
  recordBytes_ += open_.size() - before;
  ++openRecords_;
  ++count_;
  if (open_.size() >= kPiece) seal();
}

void RecordList::seal() {
  if (!codec_) codec_ = std::make_unique<Codec>();
  Piece piece{codec_->encoder.Compress(open_), openRecords_, open_.size()};
  piece.bytes.shrink_to_fit();
  pieces_.push_back(std::move(piece));
  open_.clear();
  openRecords_ = 0;
}

uint64_t RecordList::SerializedSize() const {
  return count_ == 0 ? 1 : IndexHead(count_).size() + recordBytes_;
}

Status RecordList::forEachPlain(const std::function<Status(ByteSpan plain, uint64_t records)>& each) const {
  if (!pieces_.empty()) {
    ZstdDecoder decoder;
    Bytes plain;
    for (const Piece& p : pieces_) {
      auto got = decoder.DecompressInto(p.bytes, plain, p.plainSize);
      if (!got) return Forward(got);
      if (got->size() != p.plainSize) return Fail("a piece of the index records lost its length");
      if (auto s = each(*got, p.records); !s) return s;
    }
  }
  if (openRecords_ == 0) return Ok();
  return each(open_, openRecords_);
}

Status RecordList::Serialize(const ByteSink& sink) const {
  if (auto s = sink(IndexHead(count_)); !s) return s;
  return forEachPlain([&](ByteSpan plain, uint64_t) { return sink(plain); });
}

Status RecordList::ForEach(const std::function<Status(const FileEntry&)>& each) const {
  return forEachPlain([&](ByteSpan plain, uint64_t records) -> Status {
    Bytes index = IndexHead(records);
    index.insert(index.end(), plain.begin(), plain.end());
    auto decoded = DeserializeIndex(std::move(index));
    if (!decoded) return Forward(decoded);
    for (const FileEntry& e : *decoded)
      if (auto s = each(e); !s) return s;
    return Ok();
  });
}

std::vector<FileEntry> RecordList::Entries() const {
  std::vector<FileEntry> all;
  all.reserve(size_t(count_));
  (void)ForEach([&](const FileEntry& e) {
    all.push_back(e);
    return Ok();
  });
  return all;
}

}  // namespace qarc
