// What a record holds beyond its 17 fields, for kinds other than regular files and for metadata beyond the nine
// permission bits (`create --preserve`). The pairs follow the 17 in the record's map, under keys of our own that a
// reader not knowing them skips with their values:
//   "link"    text   a symbolic link's target (also its stored content), or the first path of a hard-linked file
//   "uid"     uint   owner id            "user"   text  owner name
//   "gid"     uint   group id            "group"  text  group name
//   "xattrs"  map    extended attribute name (text) -> value (bytes), in the order read
//   "sparse"  uint   1: the file has holes; its stored content is still every byte of it
//   "hidden"  uint   1: the Windows hidden attribute
// A record with none of them costs one pointer (ExtrasBox) and writes nothing more.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace qarc {

struct EntryExtras {
  std::string link;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::string user;
  std::string group;
  std::vector<std::pair<std::string, Bytes>> xattrs;
  bool sparse = false;
  bool hidden = false;

  bool operator==(const EntryExtras&) const = default;
};

// A deep-copying, value-comparing holder of a record's extras; empty for the records of a default archive.
class ExtrasBox {
 public:
  ExtrasBox() = default;
  ExtrasBox(const ExtrasBox& o) : p_(o.p_ ? std::make_unique<EntryExtras>(*o.p_) : nullptr) {}
  ExtrasBox(ExtrasBox&&) noexcept = default;
  ExtrasBox& operator=(const ExtrasBox& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<EntryExtras>(*o.p_) : nullptr;
    return *this;
  }
  ExtrasBox& operator=(ExtrasBox&&) noexcept = default;
  // Empty extras and none are the same record.
  bool operator==(const ExtrasBox& o) const {
    static const EntryExtras kNone;
    return (p_ ? *p_ : kNone) == (o.p_ ? *o.p_ : kNone);
  }

  const EntryExtras* get() const { return p_.get(); }
  // The extras, made empty when there are none yet.
  EntryExtras& make() {
    if (!p_) p_ = std::make_unique<EntryExtras>();
    return *p_;
  }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<EntryExtras> p_;
};
static_assert(sizeof(ExtrasBox) <= 8);

// How many pairs AppendExtraPairs writes for `box` (0 for an empty box).
size_t ExtraPairCount(const ExtrasBox& box);
// Appends the pairs of `box` (keys and values, shortest heads) to a record map being written.
void AppendExtraPairs(const ExtrasBox& box, Bytes& out);
// Takes a pair the record decoder does not know: `value` is the whole CBOR item (well-formed). A key of ours with a
// value of another type is left out, as is any key we do not know; the first occurrence of a key wins.
void DecodeExtraPair(std::string_view key, ByteSpan value, ExtrasBox& box);

}  // namespace qarc
