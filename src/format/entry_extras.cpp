/*
 * Writes a record's optional extras as CBOR key-value pairs and reads them back one pair at a
 * time. AppendExtraPairs adds the pairs without a map head, and ExtraPairCount tests the same
 * conditions, so the count matches what is written. DecodeExtraPair picks a reader by key, and the
 * readers parse the value's bytes through ValueReader. A new field needs a place in all three
 * functions and in the key list.
 */
#include "format/entry_extras.h"

#include "format/cbor_head.h"

namespace qarc {
namespace {

// The major type fills the top three bits. Values below 24 fit in the low five, so a text of
// length 5 starts with 0x65. Larger ones use the shortest of 1, 2, 4 or 8 big-endian bytes:
// unsigned 1000 becomes 0x19 0x03 0xE8.
void head(Bytes& out, uint8_t major, uint64_t v) {
  const uint8_t m = uint8_t(major << 5);
  if (v < 24) {
    out.push_back(uint8_t(m | v));
    return;
  }
  const int bytes = v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFF ? 4 : 8;
  out.push_back(uint8_t(m | (bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27)));
  for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

void string(Bytes& out, uint8_t major, std::string_view s) {
  head(out, major, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

void key(Bytes& out, std::string_view k) { string(out, kCborText, k); }

// The items of a value, read from its well-formed bytes; anything unexpected gives false and leaves `out`.
class ValueReader {
 public:
  explicit ValueReader(ByteSpan data) : data_(data) {}

  // Tags are skipped, however many are nested, and their numbers dropped; `h` ends up as the head
  // of the tagged item.
  bool head(CborHead& h) {
    if (!ReadCborHead(data_, pos_, h)) return false;
    while (h.major == kCborTag)
      if (!ReadCborHead(data_, pos_, h)) return false;
    return true;
  }
  bool unsignedInt(uint64_t max, uint64_t& out) {
    CborHead h;
    if (!head(h) || h.major != kCborUnsigned || h.value > max) return false;
    out = h.value;
    return true;
  }
  // A definite-length text or byte string.
  bool string(uint8_t major, std::string_view& out) {
    CborHead h;
    // The length is compared with the bytes that remain, since adding it to pos_ could overflow.
    if (!head(h) || h.major != major || h.indefinite() || h.value > data_.size() - pos_) return false;
    // A view into the input, not a copy: it is usable only while those bytes live, so the callers
    // below copy it.
    out = std::string_view(reinterpret_cast<const char*>(data_.data() + pos_), size_t(h.value));
    pos_ += size_t(h.value);
    return true;
  }

 private:
  ByteSpan data_;
  size_t pos_ = 0;
};

bool readText(ByteSpan value, std::string& out) {
  std::string_view s;
  if (!ValueReader(value).string(kCborText, s)) return false;
  out.assign(s);
  return true;
}

// A value above UINT32_MAX is refused rather than truncated: 4294967296 leaves `out` unset instead
// of giving 0.
bool readU32(ByteSpan value, std::optional<uint32_t>& out) {
  uint64_t v;
  if (!ValueReader(value).unsignedInt(UINT32_MAX, v)) return false;
  out = uint32_t(v);
  return true;
}

// Flags are the unsigned integers 0 and 1; CBOR's own true and false have another major type and
// are refused.
bool readFlag(ByteSpan value, bool& out) {
  uint64_t v;
  if (!ValueReader(value).unsignedInt(1, v)) return false;
  out = v == 1;
  return true;
}

// A definite map of text names to definite byte strings; the whole map or nothing.
bool readXattrs(ByteSpan value, std::vector<std::pair<std::string, Bytes>>& out) {
  ValueReader r(value);
  CborHead map;
  if (!r.head(map) || map.major != kCborMap || map.indefinite()) return false;
  // Pairs gather in a local list, so a bad one late in the map leaves `out` untouched. The list
  // grows only as pairs are read, and the declared count reserves nothing.
  std::vector<std::pair<std::string, Bytes>> read;
  for (uint64_t i = 0; i < map.value; ++i) {
    std::string_view name, bytes;
    if (!r.string(kCborText, name) || !r.string(kCborBytes, bytes)) return false;
    read.emplace_back(std::string(name), Bytes(bytes.begin(), bytes.end()));
  }
  out = std::move(read);
  return true;
}

}  // namespace

size_t ExtraPairCount(const ExtrasBox& box) {
  const EntryExtras* x = box.get();
  if (!x) return 0;
  // Each term adds 0 or 1. An ID of 0 still counts because presence is tested, not value; all
  // xattrs together are one pair.
  return size_t(!x->link.empty()) + x->uid.has_value() + !x->user.empty() + x->gid.has_value() +
         !x->group.empty() + !x->xattrs.empty() + x->sparse + x->hidden;
}

void AppendExtraPairs(const ExtrasBox& box, Bytes& out) {
  const EntryExtras* x = box.get();
  if (!x) return;
  if (!x->link.empty()) {
    key(out, "link");
    string(out, kCborText, x->link);
  }
  if (x->uid) {
    key(out, "uid");
    head(out, kCborUnsigned, *x->uid);
  }
  if (!x->user.empty()) {
    key(out, "user");
    string(out, kCborText, x->user);
  }
  if (x->gid) {
    key(out, "gid");
    head(out, kCborUnsigned, *x->gid);
  }
  if (!x->group.empty()) {
    key(out, "group");
    string(out, kCborText, x->group);
  }
  if (!x->xattrs.empty()) {
    key(out, "xattrs");
    head(out, kCborMap, x->xattrs.size());
    for (const auto& [name, value] : x->xattrs) {
      string(out, kCborText, name);
      string(out, kCborBytes, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
    }
  }
  // A cleared flag is not written, so absence stands for false.
  if (x->sparse) {
    key(out, "sparse");
    head(out, kCborUnsigned, 1);
  }
  if (x->hidden) {
    key(out, "hidden");
    head(out, kCborUnsigned, 1);
  }
}

void DecodeExtraPair(std::string_view k, ByteSpan value, ExtrasBox& box) {
  // Only our keys make the box; a record with other unknown keys stays without one.
  static constexpr std::string_view kKeys[] = {"link", "uid", "user", "gid", "group", "xattrs", "sparse", "hidden"};
  bool ours = false;
  for (std::string_view known : kKeys) ours = ours || k == known;
  if (!ours) return;
  EntryExtras& x = box.make();
  // A field that already holds a value is not read again. The readers' results are ignored: a
  // value of the wrong type leaves its field at the default and the record is still accepted.
  if (k == "link" && x.link.empty()) readText(value, x.link);
  else if (k == "uid" && !x.uid) readU32(value, x.uid);
  else if (k == "user" && x.user.empty()) readText(value, x.user);
  else if (k == "gid" && !x.gid) readU32(value, x.gid);
  else if (k == "group" && x.group.empty()) readText(value, x.group);
  else if (k == "xattrs" && x.xattrs.empty()) readXattrs(value, x.xattrs);
  else if (k == "sparse" && !x.sparse) readFlag(value, x.sparse);
  else if (k == "hidden" && !x.hidden) readFlag(value, x.hidden);
  // For example, a lone "uid" whose value is a text sets nothing, so the box is emptied again.
  if (x == EntryExtras{}) box.reset();  // nothing taken: the record stays without extras
}

}  // namespace qarc
