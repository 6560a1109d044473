// The CBOR form of the file index.
//
// Writing: one definite array of records; each record a definite map of exactly 17 pairs (0xB1) whose text keys
// stand in field order; shortest heads; signed values below zero as major type 1; byte fields as byte strings
// (0x40 when empty). An empty list is the single byte 0xF6.
//
// Reading: the whole input must first pass CheckCborWellFormed (one item, nesting and size limits); only then are
// records decoded. Keys match exactly, else the first name of the same length equal ignoring ASCII case; the first
// occurrence of a field wins; unknown text keys and integer keys are skipped with their values. Values must have
// the field's type; null and undefined leave the zero value; tags around a value are looked through. The first
// error met rejects the whole list. Pairs after the 17 that are ours go to the record's extras (entry_extras.h).
#include "format/file_entry.h"

#include <array>
#include <bit>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "base/memory.h"
#include "base/workers.h"
#include "format/cbor_head.h"
#include "format/cbor_wellformed.h"
#include "format/utf8.h"

namespace qarc {
namespace {

enum class FieldKind { Text, Bytes, Int64, U8, U16, U32, U64 };

struct FieldInfo {
  std::string_view key;
  FieldKind kind;
};

constexpr size_t kFieldCount = 17;

// Field order is key order in every written record.
constexpr std::array<FieldInfo, kFieldCount> kFields{{
    {"path", FieldKind::Text},
    {"type", FieldKind::Text},
    {"uuid", FieldKind::Bytes},
    {"creation_time", FieldKind::Int64},
    {"modification_time", FieldKind::Int64},
    {"permissions", FieldKind::U16},
    {"status", FieldKind::U8},
    {"original_filename", FieldKind::Text},
    {"uncompressed_size", FieldKind::U64},
    {"checksum", FieldKind::U32},
    {"data_offset", FieldKind::U64},
    {"data_size", FieldKind::U64},
    {"compression", FieldKind::U8},
    {"block_file_index", FieldKind::U32},
    {"chunk_group_id", FieldKind::Bytes},
    {"chunk_index", FieldKind::U32},
    {"total_chunks", FieldKind::U32},
}};

const char* kindName(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text:
      return "text string";
    case FieldKind::Bytes:
      return "byte string";
    case FieldKind::Int64:
      return "int64";
    case FieldKind::U8:
      return "uint8";
    case FieldKind::U16:
      return "uint16";
    case FieldKind::U32:
      return "uint32";
    case FieldKind::U64:
      return "uint64";
  }
  return "";
}

uint64_t kindMax(FieldKind kind) {
  switch (kind) {
    case FieldKind::U8:
      return UINT8_MAX;
    case FieldKind::U16:
      return UINT16_MAX;
    case FieldKind::U32:
      return UINT32_MAX;
    default:
      return UINT64_MAX;
  }
}

// ---- Writing ----

constexpr size_t headSize(uint64_t v) { return v < 24 ? 1 : v <= 0xFF ? 2 : v <= 0xFFFF ? 3 : v <= 0xFFFFFFFF ? 5 : 9; }

constexpr size_t keysSize() {
  size_t n = 0;
  for (const FieldInfo& f : kFields) n += headSize(f.key.size()) + f.key.size();
  return n;
}

uint64_t signedArgument(int64_t v) { return v >= 0 ? uint64_t(v) : ~uint64_t(v); }  // -1 - v without overflow

// Exact encoded size of one record.
size_t recordSize(const FileEntry& e) {
  size_t n = headSize(kFieldCount) + keysSize();
  for (size_t len : {e.Path.size(), e.Type.size(), e.OriginalFilename.size(), e.UUID.size(), e.ChunkGroupId.size()}) {
    n += headSize(len) + len;
  }
  for (uint64_t v : {uint64_t(e.Permissions), uint64_t(e.Status), e.UncompressedSize, uint64_t(e.Checksum),
                     e.DataOffset, e.DataSize, uint64_t(e.Compression), uint64_t(e.BlockFileIndex),
                     uint64_t(e.ChunkIndex), uint64_t(e.TotalChunks), signedArgument(e.CreationTime),
                     signedArgument(e.ModificationTime)}) {
    n += headSize(v);
  }
  const size_t extras = ExtraPairCount(e.Extras);
  if (extras > 0) {
    Bytes pairs;
    AppendExtraPairs(e.Extras, pairs);
    n += headSize(kFieldCount + extras) - headSize(kFieldCount) + pairs.size();
  }
  return n;
}

// Writes into a buffer already sized exactly by recordSize().
class RecordWriter {
 public:
  explicit RecordWriter(uint8_t* out) : p_(out) {}
  void head(uint8_t major, uint64_t v) {
    uint8_t m = uint8_t(major << 5);
    if (v < 24) {
      *p_++ = uint8_t(m | v);
      return;
    }
    int bytes = v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFF ? 4 : 8;
    *p_++ = uint8_t(m | (24 + std::countr_zero(unsigned(bytes))));
    for (int i = bytes - 1; i >= 0; --i) *p_++ = uint8_t(v >> (8 * i));
  }

  void string(uint8_t major, const void* data, size_t size) {
    head(major, size);
    if (size > 0) std::memcpy(p_, data, size);
    p_ += size;
  }

  void record(const FileEntry& e) {
    const size_t extras = ExtraPairCount(e.Extras);
    head(kCborMap, kFieldCount + extras);
    field_ = 0;
    text(e.Path);
    text(e.Type);
    bytes(e.UUID);
    sig(e.CreationTime);
    sig(e.ModificationTime);
    uns(e.Permissions);
    uns(e.Status);
    text(e.OriginalFilename);
    uns(e.UncompressedSize);
    uns(e.Checksum);
    uns(e.DataOffset);
    uns(e.DataSize);
    uns(e.Compression);
    uns(e.BlockFileIndex);
    bytes(e.ChunkGroupId);
    uns(e.ChunkIndex);
    uns(e.TotalChunks);
    if (extras > 0) {
      Bytes pairs;
      AppendExtraPairs(e.Extras, pairs);
      std::memcpy(p_, pairs.data(), pairs.size());
      p_ += pairs.size();
    }
  }

 private:
  void key() {
    std::string_view k = kFields[field_++].key;
    string(kCborText, k.data(), k.size());
  }
  void text(std::string_view s) {
    key();
    string(kCborText, s.data(), s.size());
  }
  void bytes(ByteSpan b) {
    key();
    string(kCborBytes, b.data(), b.size());
  }
  void uns(uint64_t v) {
    key();
    head(kCborUnsigned, v);
  }
  void sig(int64_t v) {
    key();
    head(v >= 0 ? kCborUnsigned : kCborNegative, signedArgument(v));
  }

  uint8_t* p_;
  size_t field_ = 0;
};

// ---- Reading ----

// Whether `key` is the name of field I; the name's length is a constant here, so the comparison is inlined.
template <size_t I>
bool isKeyOf(std::string_view key) {
  constexpr std::string_view name = kFields[I].key;
  return key.size() == name.size() && std::memcmp(key.data(), name.data(), name.size()) == 0;
}

using KeyTest = bool (*)(std::string_view);
template <size_t... I>
constexpr std::array<KeyTest, sizeof...(I)> keyTests(std::index_sequence<I...>) {
  return {&isKeyOf<I>...};
}
constexpr auto kKeyTests = keyTests(std::make_index_sequence<kFieldCount>());

// Index of the field a key names: exact match first, then the first name of the same length equal ignoring ASCII
// case; -1 when none. `expected` is tried first: records written by this system list their keys in field order.
int matchKey(std::string_view key, size_t expected) {
  if (expected < kFieldCount && kKeyTests[expected](key)) return int(expected);
  for (size_t i = 0; i < kFieldCount; ++i) {
    if (kFields[i].key == key) return int(i);
  }
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < kFieldCount; ++i) {
    std::string_view name = kFields[i].key;
    if (name.size() != key.size()) continue;
    bool equal = true;
    for (size_t k = 0; k < key.size() && equal; ++k) equal = lower(key[k]) == lower(name[k]);
    if (equal) return int(i);
  }
  return -1;
}

// Walks input that CheckCborWellFormed accepted, so every head and length read here lies within the input and
// nesting is at most kCborMaxNestedLevels (the recursion of skip() is bounded by it).
class IndexDecoder {
 public:
  IndexDecoder() = default;
  explicit IndexDecoder(ByteSpan data) : data_(data) {}
  // Decodes `owned` (the same bytes as `data`), giving back what lies behind the records decoded so far.
  IndexDecoder(ByteSpan data, uint8_t* owned) : data_(data), owned_(owned) {}

  Result<std::vector<FileEntry>> Run() {
    std::vector<FileEntry> entries;
    CborHead top = head();
    if (top.initial == kCborNullByte) return entries;
    if (top.major != kCborArray) {
      return Fail(ErrorKind::Corrupt,
                  "cbor: cannot unmarshal " + CborTypeName(top) + " into the index of type array of records");
    }
    if (!top.indefinite()) ReserveLargeBuffer(entries, size_t(top.value));
    forEachItem(top, [&] {
      element(entries);
      if (owned_ && pos_ - released_ >= kReleaseStep) {
        ReleasePages(owned_ + released_, pos_ - released_);
        released_ = pos_ & ~size_t(4095);
      }
    });
    if (error_) return Fail(*error_);
    return entries;
  }

  // Decodes `record`, one whole element of the index's array that the well-formedness pass accepted, onto
  // `entries`. Errors are kept as in Run: Error() tells the first one.
  void Element(ByteSpan record, std::vector<FileEntry>& entries) {
    data_ = record;
    pos_ = 0;
    element(entries);
  }
  const std::optional<Error>& Failure() const { return error_; }

 private:
  CborHead head() {
    CborHead h;
    ReadCborHead(data_, pos_, h);
    return h;
  }

  bool atBreak() const { return data_[pos_] == kCborBreakByte; }

  void element(std::vector<FileEntry>& entries) {
    CborHead e = head();
    FileEntry& entry = entries.emplace_back();
    if (e.initial == kCborNullByte) return;
    if (e.major != kCborMap) {
      note("cbor: cannot unmarshal " + CborTypeName(e) + " into an index record of type map");
      skipContent(e);
      return;
    }
    decodeRecord(e, entry);
  }

  // Calls `item` once per element of an array (or once per key-value pair of a map, for which `item` reads both).
  template <typename Fn>
  void forEachItem(const CborHead& container, Fn&& item) {
    if (container.indefinite()) {
      while (!atBreak()) item();
      ++pos_;
    } else {
      for (uint64_t i = 0; i < container.value; ++i) item();
    }
  }

  void note(std::string message) {
    if (!error_) error_ = Error(ErrorKind::Corrupt, std::move(message));
  }

  // Skips what follows `h` up to the end of its item.
  void skipContent(const CborHead& h) {
    switch (h.major) {
      case kCborBytes:
      case kCborText:
        if (h.indefinite()) {
          while (!atBreak()) skipContent(head());
          ++pos_;
        } else {
          pos_ += size_t(h.value);
        }
        return;
      case kCborArray:
        forEachItem(h, [&] { skip(); });
        return;
      case kCborMap:
        forEachItem(h, [&] {
          skip();
          skip();
        });
        return;
      case kCborTag:
        skip();
        return;
      default:
        return;
    }
  }

  void skip() { skipContent(head()); }

  // The bytes of a byte or text string whose head is `h`, definite or in chunks.
  Bytes stringBytes(const CborHead& h) {
    if (!h.indefinite()) {
      ByteSpan s = data_.subspan(pos_, size_t(h.value));
      pos_ += s.size();
      return Bytes(s.begin(), s.end());
    }
    Bytes out;
    while (!atBreak()) {
      CborHead c = head();
      ByteSpan s = data_.subspan(pos_, size_t(c.value));
      pos_ += s.size();
      out.insert(out.end(), s.begin(), s.end());
    }
    ++pos_;
    return out;
  }

  void decodeRecord(const CborHead& map, FileEntry& entry) {
    uint32_t filled = 0;
    size_t expected = 0;  // the field after the last one matched
    forEachItem(map, [&] {
      CborHead k = head();
      if (k.major == kCborUnsigned || k.major == kCborNegative) {
        skip();
        return;
      }
      if (k.major != kCborText) {
        note("cbor: record key of type " + CborTypeName(k) + " is not supported");
        skipContent(k);
        skip();
        return;
      }
      Bytes joined;  // the chunks of an indefinite-length key
      ByteSpan keyBytes;
      if (k.indefinite()) {
        joined = stringBytes(k);
        keyBytes = joined;
      } else {
        keyBytes = data_.subspan(pos_, size_t(k.value));
        pos_ += keyBytes.size();
      }
      // Every key name is ASCII, so a key that matches one is valid UTF-8; only the others need the check.
      int field = matchKey(std::string_view(reinterpret_cast<const char*>(keyBytes.data()), keyBytes.size()), expected);
      if (field < 0 && !IsValidUtf8(keyBytes)) note("cbor: invalid UTF-8 string as record key");
      if (field < 0) {
        const size_t start = pos_;
        skip();
        DecodeExtraPair(std::string_view(reinterpret_cast<const char*>(keyBytes.data()), keyBytes.size()),
                        data_.subspan(start, pos_ - start), entry.Extras);
        return;
      }
      if (filled & (1u << field)) {
        skip();
        return;
      }
      filled |= 1u << field;
      expected = size_t(field) + 1;
      decodeValue(size_t(field), entry);
    });
  }

  void decodeValue(size_t field, FileEntry& e) {
    CborHead v = head();
    while (v.major == kCborTag) v = head();
    if (v.isNullOrUndefined()) return;
    switch (field) {
      case 0: return text(field, v, e.Path);
      case 1: return text(field, v, e.Type);
      case 2: return bytes(field, v, e.UUID);
      case 3: return signedInt(field, v, e.CreationTime);
      case 4: return signedInt(field, v, e.ModificationTime);
      case 5: return unsignedInt(field, v, e.Permissions);
      case 6: return unsignedInt(field, v, e.Status);
      case 7: return text(field, v, e.OriginalFilename);
      case 8: return unsignedInt(field, v, e.UncompressedSize);
      case 9: return unsignedInt(field, v, e.Checksum);
      case 10: return unsignedInt(field, v, e.DataOffset);
      case 11: return unsignedInt(field, v, e.DataSize);
      case 12: return unsignedInt(field, v, e.Compression);
      case 13: return unsignedInt(field, v, e.BlockFileIndex);
      case 14: return bytes(field, v, e.ChunkGroupId);
      case 15: return unsignedInt(field, v, e.ChunkIndex);
      default: return unsignedInt(field, v, e.TotalChunks);
    }
  }

  void typeMismatch(size_t field, const CborHead& v) {
    note("cbor: cannot unmarshal " + CborTypeName(v) + " into field " + std::string(kFields[field].key) +
         " of type " + kindName(kFields[field].kind));
    skipContent(v);
  }

  void overflow(size_t field, const std::string& value) {
    note("cbor: value " + value + " overflows field " + std::string(kFields[field].key) + " of type " +
         kindName(kFields[field].kind));
  }

  template <typename T>
  void unsignedInt(size_t field, const CborHead& v, T& out) {
    if (v.major != kCborUnsigned) return typeMismatch(field, v);
    if (v.value > kindMax(kFields[field].kind)) return overflow(field, std::to_string(v.value));
    out = T(v.value);
  }

  void signedInt(size_t field, const CborHead& v, int64_t& out) {
    if (v.major == kCborUnsigned) {
      if (v.value > uint64_t(INT64_MAX)) return overflow(field, std::to_string(v.value));
      out = int64_t(v.value);
    } else if (v.major == kCborNegative) {
      // The item is -1 - value.
      if (v.value > uint64_t(INT64_MAX)) {
        std::string value = "-";
        value += v.value == UINT64_MAX ? "18446744073709551616" : std::to_string(v.value + 1);
        return overflow(field, value);
      }
      out = -1 - int64_t(v.value);
    } else {
      typeMismatch(field, v);
    }
  }

  // Text values are taken as their bytes: other writers store names that are not UTF-8, and refusing them would
  // refuse the whole index. A name the platform can't represent fails that file only, when it is restored.
  void text(size_t field, const CborHead& v, CompactText& out) {
    if (v.major != kCborText) return typeMismatch(field, v);
    if (!v.indefinite()) {
      out.assign(reinterpret_cast<const char*>(data_.data() + pos_), size_t(v.value));
      pos_ += size_t(v.value);
      return;
    }
    Bytes b = stringBytes(v);
    out.assign(reinterpret_cast<const char*>(b.data()), b.size());
  }

  // A byte string, or an array of unsigned integers 0..255 taken as the same bytes.
  void bytes(size_t field, const CborHead& v, CompactBytes& out) {
    if (v.major == kCborBytes) {
      if (v.indefinite()) {
        out = stringBytes(v);
      } else {
        out = data_.subspan(pos_, size_t(v.value));
        pos_ += size_t(v.value);
      }
      return;
    }
    if (v.major != kCborArray) return typeMismatch(field, v);
    const std::string name(kFields[field].key);
    Bytes items;
    if (!v.indefinite()) items.reserve(size_t(v.value));
    forEachItem(v, [&] {
      CborHead b = head();
      if (b.major != kCborUnsigned) {
        note("cbor: cannot unmarshal " + CborTypeName(b) + " into an element of field " + name +
             " of type byte string");
        skipContent(b);
      } else if (b.value > UINT8_MAX) {
        note("cbor: value " + std::to_string(b.value) + " overflows an element of field " + name +
             " of type byte string");
      } else {
        items.push_back(uint8_t(b.value));
      }
    });
    out = items;
  }

  static constexpr size_t kReleaseStep = size_t(4) << 20;

  ByteSpan data_;
  size_t pos_ = 0;
  uint8_t* owned_ = nullptr;  // data_'s bytes when they may be given back as they are passed
  size_t released_ = 0;
  std::optional<Error> error_;
};

}  // namespace

uint64_t SerializedRecordSize(const FileEntry& entry) { return recordSize(entry); }

void AppendSerializedRecord(const FileEntry& entry, Bytes& out) {
  const size_t at = out.size();
  out.resize(at + recordSize(entry));
  RecordWriter(out.data() + at).record(entry);
}

Bytes IndexHead(uint64_t count) {
  if (count == 0) return Bytes{kCborNullByte};
  Bytes head(headSize(count));
  RecordWriter(head.data()).head(kCborArray, count);
  return head;
}

uint64_t SerializedIndexSize(const std::vector<FileEntry>& entries) {
  if (entries.empty()) return 1;
  uint64_t size = headSize(entries.size());
  for (const FileEntry& e : entries) size += recordSize(e);
  return size;
}

Bytes SerializeIndex(const std::vector<FileEntry>& entries) {
  if (entries.empty()) return Bytes{kCborNullByte};
  const size_t size = size_t(SerializedIndexSize(entries));
  Bytes out;
  ReserveLargeBuffer(out, size);
  out.resize(size);
  RecordWriter w(out.data());
  w.head(kCborArray, entries.size());
  for (const FileEntry& e : entries) w.record(e);
  return out;
}

Status SerializeIndexInPieces(const std::vector<FileEntry>& entries, size_t pieceSize, const ByteSink& sink) {
  if (entries.empty()) return sink(ByteSpan(&kCborNullByte, 1));
  Bytes piece;
  piece.reserve(pieceSize);
  piece.resize(headSize(entries.size()));
  RecordWriter(piece.data()).head(kCborArray, entries.size());
  for (const FileEntry& e : entries) {
    const size_t n = recordSize(e);
    if (!piece.empty() && piece.size() + n > pieceSize) {
      if (auto s = sink(piece); !s) return s;
      piece.clear();
    }
    const size_t at = piece.size();
    piece.resize(at + n);  // a record longer than a piece makes a longer piece
    RecordWriter(piece.data() + at).record(e);
  }
  return sink(piece);
}

Result<std::vector<FileEntry>> DeserializeIndex(ByteSpan data) {
  if (auto st = CheckCborWellFormed(data); !st) return Forward(st);
  return GuardAllocation([&] { return IndexDecoder(data).Run(); }, "cbor: not enough memory to decode the index");
}

Result<std::vector<FileEntry>> DeserializeIndex(Bytes&& data) {
  Bytes owned = std::move(data);
  if (auto st = CheckCborWellFormed(owned); !st) return Forward(st);
  return GuardAllocation([&] { return IndexDecoder(owned, owned.data()).Run(); },
                         "cbor: not enough memory to decode the index");
}

namespace {

constexpr size_t kIndexWindow = size_t(4) << 20;

// The bytes of a streamed index from `base` on, refilled from `read`.
class IndexWindow {
 public:
  IndexWindow(uint64_t total, const ByteReader& read) : total_(total), read_(read) {}

  ByteSpan View() const { return ByteSpan(buffer_.data(), filled_); }
  uint64_t Base() const { return base_; }

  // Drops the bytes before offset `from` and reads on; the window doubles when what it keeps fills half of it, but
  // never holds more than the input has left. False when nothing more came.
  Result<bool> More(uint64_t from) {
    const size_t drop = size_t(from - base_);
    if (drop > 0) std::memmove(buffer_.data(), buffer_.data() + drop, filled_ - drop);
    filled_ -= drop;
    base_ = from;
    const uint64_t left = total_ - std::min(total_, base_);
    const size_t want = size_t(std::min<uint64_t>(std::max(kIndexWindow, filled_ * 2), left));
    if (want <= filled_) return false;
    if (buffer_.size() < want)
      if (auto s = TryResize(buffer_, want); !s) return Forward(s);
    const size_t before = filled_;
    while (filled_ < want) {
      auto n = read_(MutableByteSpan(buffer_.data() + filled_, want - filled_));
      if (!n) return Forward(n);
      if (*n == 0) break;
      filled_ += *n;
    }
    return filled_ > before;
  }

 private:
  uint64_t total_;
  const ByteReader& read_;
  Bytes buffer_;
  size_t filled_ = 0;
  uint64_t base_ = 0;
};

// What is left of `read`, read and dropped: a fault in it comes before any error of the bytes before it.
Status drain(const ByteReader& read) {
  Bytes scratch(size_t(1) << 20);
  for (;;) {
    auto n = read(scratch);
    if (!n) return Forward(n);
    if (*n == 0) return Ok();
  }
}

// The index's elements decoded in order: for a large index on a thread of its own, behind the caller's
// decompression and well-formedness pass, the elements handed over in batches of copied bytes (a million records
// decode in about two thirds of the time on two CPUs); a small index, or one whose thread can't be had, inline. An
// element longer than a batch is decoded in place by the caller once the thread has caught up, so it is never
// copied. A failure to allocate on the thread is thrown again on the caller's once the thread has stopped.
class ElementDecoder {
 public:
  explicit ElementDecoder(uint64_t total) {
    if (total >= kThreadFrom) thread_ = Worker::Start([this](std::stop_token) { run(); });
  }
  ~ElementDecoder() { stop(); }
  ElementDecoder(const ElementDecoder&) = delete;
  ElementDecoder& operator=(const ElementDecoder&) = delete;

  void Reserve(uint64_t count) {
    caughtUp();
    ReserveLargeBuffer(entries_, size_t(count));
  }
  void Element(ByteSpan record) {
    if (!thread_.Started()) return decoder_.Element(record, entries_);
    if (record.size() > kBatch) {
      caughtUp();
      return decoder_.Element(record, entries_);
    }
    open_.bytes.insert(open_.bytes.end(), record.begin(), record.end());
    open_.ends.push_back(uint32_t(open_.bytes.size()));
    if (open_.bytes.size() >= kBatch) hand();
  }
  // Every element handed over decoded: the first decoding failure, if any, and the records.
  const std::optional<Error>& Finish() {
    caughtUp();
    return decoder_.Failure();
  }
  std::vector<FileEntry>& entries() { return entries_; }

 private:
  static constexpr uint64_t kThreadFrom = uint64_t(8) << 20;
  static constexpr size_t kBatch = size_t(1) << 20;
  static constexpr size_t kQueued = 4;
  struct Batch {
    Bytes bytes;
    std::vector<uint32_t> ends;  // where each element ends
  };

  void hand() {
    if (open_.ends.empty()) return;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queue_.size() < kQueued; });
    queue_.push_back(std::move(open_));
    open_ = spare_.empty() ? Batch{} : std::move(spare_.back());
    if (!spare_.empty()) spare_.pop_back();
    open_.bytes.clear();
    open_.ends.clear();
    cv_.notify_all();
  }
  // Hands over the open batch and waits until the thread has decoded everything: the decoder and the records are
  // then the caller's until the next batch.
  void caughtUp() {
    if (!thread_.Started()) return;
    hand();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
    if (noMemory_) throw std::bad_alloc();
  }
  void run() {
    for (;;) {
      Batch batch;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        if (stopping_) return;
        batch = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
      }
      if (!noMemory_) {
        try {
          uint32_t from = 0;
          for (uint32_t end : batch.ends) {
            decoder_.Element(ByteSpan(batch.bytes.data() + from, end - from), entries_);
            from = end;
          }
        } catch (const std::bad_alloc&) {
          noMemory_ = true;
        }
      }
      std::lock_guard lock(mu_);
      busy_ = false;
      if (spare_.size() < kQueued) spare_.push_back(std::move(batch));
      cv_.notify_all();
    }
  }
  void stop() {
    if (!thread_.Started()) return;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.Join();
  }

  IndexDecoder decoder_;
  std::vector<FileEntry> entries_;
  Batch open_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Batch> queue_;
  std::vector<Batch> spare_;
  bool busy_ = false, stopping_ = false, noMemory_ = false;
  Worker thread_;  // last: started once everything it uses stands
};

Result<std::vector<FileEntry>> decodeStream(uint64_t total, const ByteReader& read) {
  IndexWindow window(total, read);
  if (auto more = window.More(0); !more) return Forward(more);
  // The array's declared count, reserved for once the well-formedness pass has accepted it.
  std::optional<uint64_t> count;
  {
    CborHead top;
    size_t at = 0;
    if (ReadCborHead(window.View(), at, top) && top.major == kCborArray && !top.indefinite()) count = top.value;
  }
  CborStreamChecker check(total);
  ElementDecoder decoder(total);
  for (;;) {
    switch (check.Next(window.View(), window.Base())) {
      case CborStreamChecker::Step::NeedMore: {
        auto more = window.More(check.Position());
        if (!more) return Forward(more);
        if (!*more) return Fail(ErrorKind::Corrupt, "unexpected EOF");  // it ended before its declared size
        continue;
      }
      case CborStreamChecker::Step::Element:
        if (count) decoder.Reserve(*std::exchange(count, std::nullopt));
        decoder.Element(window.View().subspan(size_t(check.ElementStart() - window.Base()),
                                              size_t(check.Position() - check.ElementStart())));
        continue;
      case CborStreamChecker::Step::End:
        if (const auto& failure = decoder.Finish()) return Fail(*failure);
        return std::move(decoder.entries());
      case CborStreamChecker::Step::Failed:
        return Fail(check.Failure());
      case CborStreamChecker::Step::NotAnArray: {
        // Anything but an array is refused, after the same checks as ever: read it whole for them.
        Bytes whole(window.View().begin(), window.View().end());
        for (;;) {
          const size_t at = whole.size();
          if (auto s = TryResize(whole, at + (size_t(1) << 20)); !s) return Forward(s);
          auto n = read(MutableByteSpan(whole.data() + at, whole.size() - at));
          if (!n) return Forward(n);
          whole.resize(at + *n);
          if (*n == 0) break;
        }
        return DeserializeIndex(std::move(whole));
      }
    }
  }
}

}  // namespace

Result<std::vector<FileEntry>> DeserializeIndexStream(uint64_t total, const ByteReader& read) {
  auto entries = GuardAllocation([&] { return decodeStream(total, read); }, "cbor: not enough memory to decode the index");
  if (!entries) {
    if (auto s = drain(read); !s) return Forward(s);
  }
  return entries;
}

ByteSpan GroupKey(const FileEntry& entry) {
  return entry.ChunkGroupId.size() == 16 ? ByteSpan(entry.ChunkGroupId) : ByteSpan(entry.UUID);
}

Bytes groupID(const FileEntry& entry) {
  const ByteSpan key = GroupKey(entry);
  return Bytes(key.begin(), key.end());
}

}  // namespace qarc
