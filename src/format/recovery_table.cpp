/*
 * Converts the head and the table of a recovery file to and from their stored bytes, and works out
 * how a set is cut into groups. Encode fills a buffer sized by EncodedSize section by section, and
 * Decode walks the same sections in the same order, so a change of layout has to be made in all
 * three. Decode checks the length and checksum first, then holds the counts against the bytes left
 * before allocating for them. The lookups by group rely on shards and recovery files lying in
 * their lists group after group, so positions are running sums of the group counts.
 */
#include "format/recovery_table.h"

#include <algorithm>
#include <set>

#include "format/crc32.h"

namespace qarc {
namespace {

constexpr std::array<uint8_t, 4> kHeadMagic{{'Q', 'R', 'C', 'V'}};
constexpr std::array<uint8_t, 4> kTableMagic{{'Q', 'R', 'T', 'B'}};
constexpr uint16_t kVersion = 1;
constexpr size_t kGroupRecordSize = 8;
constexpr size_t kShardRecordSize = 17;
constexpr size_t kRecoveryRecordSize = 4;
constexpr uint32_t kMinStretch = 512;
constexpr uint32_t kMaxStretch = uint32_t(1) << 24;
constexpr uint32_t kMaxMembers = uint32_t(1) << 24;
// The sums are the field widths in stored order; the encoders write at fixed offsets, so a header
// constant that no longer matches them stops the build.
static_assert(kRecoveryHeadSize == 4 + 2 + 2 + 16 + 4 + 8 + 8 + 4);
static_assert(kRecoveryTableFixedSize == 4 + 2 + 2 + 16 + 4 + 4 + 4 + 4 + 8);

// Reads fields in order from a byte span; every read checks the bytes that remain.
class FieldReader {
 public:
  explicit FieldReader(ByteSpan bytes) : bytes_(bytes) {}
  // Compares with what is left instead of adding n to the position, so a huge n cannot wrap
  // around. Decode asks this for a whole run of records before reading it.
  bool Has(uint64_t n) const { return n <= bytes_.size() - at_; }
  uint8_t U8() { return bytes_[at_++]; }
  uint32_t U32() {
    const uint32_t v = LoadU32(&bytes_[at_]);
    at_ += 4;
    return v;
  }
  uint64_t U64() {
    const uint64_t v = LoadU64(&bytes_[at_]);
    at_ += 8;
    return v;
  }
  void Skip(size_t n) { at_ += n; }

 private:
  ByteSpan bytes_;
  size_t at_ = 0;
};

}  // namespace

// Dividing first and adding one for a remainder cannot overflow, unlike rounding up by addition.
// With stretches of 4096, 10000 bytes give 2 + 1 = 3 and an empty file gives 0. The stretch size
// must not be zero.
uint64_t StretchCount(uint64_t size, uint32_t stretchSize) {
  return size / stretchSize + (size % stretchSize != 0);
}

std::array<uint8_t, kRecoveryHeadSize> RecoveryHead::Encode() const {
  std::array<uint8_t, kRecoveryHeadSize> out{};
  std::copy(kHeadMagic.begin(), kHeadMagic.end(), out.begin());
  StoreU16(&out[4], kVersion);
  std::copy(setId.begin(), setId.end(), out.begin() + 8);
  StoreU32(&out[24], fileNumber);
  StoreU64(&out[28], tableLength);
  StoreU64(&out[36], tableParityLength);
  // The checksum goes in last because it covers the 44 bytes before it, including the zeros left
  // at 6 and 7.
  StoreU32(&out[44], Crc32Compute(ByteSpan(out.data(), 44)));
  return out;
}

Result<RecoveryHead> RecoveryHead::Decode(ByteSpan bytes) {
  if (bytes.size() < kRecoveryHeadSize) return Fail(ErrorKind::Corrupt, "recovery file too short");
  if (!std::equal(kHeadMagic.begin(), kHeadMagic.end(), bytes.begin()))
    return Fail(ErrorKind::Corrupt, "invalid recovery file magic number");
  if (LoadU32(&bytes[44]) != Crc32Compute(bytes.first(44)))
    return Fail(ErrorKind::Corrupt, "recovery file head checksum mismatch");
  if (LoadU16(&bytes[4]) != kVersion) return Fail(ErrorKind::Corrupt, "unknown recovery file version");
  // Bytes 6 and 7 are written as zeros: a head with others is of a form this reader does not know.
  if (LoadU16(&bytes[6]) != 0) return Fail(ErrorKind::Corrupt, "unknown recovery file flags");
  RecoveryHead h;
  std::copy_n(bytes.begin() + 8, 16, h.setId.begin());
  h.fileNumber = LoadU32(&bytes[24]);
  h.tableLength = LoadU64(&bytes[28]);
  h.tableParityLength = LoadU64(&bytes[36]);
  return h;
}

size_t RecoveryTable::FirstShard(size_t g) const {
  size_t first = 0;
  for (size_t i = 0; i < g; ++i) first += groups[i].shards;
  return first;
}

size_t RecoveryTable::FirstRecovery(size_t g) const {
  size_t first = 0;
  for (size_t i = 0; i < g; ++i) first += groups[i].recovery;
  return first;
}

// Moves `end` past one group at a time until it lies beyond i. With groups of 3 and 2 shards, i =
// 3 is not below 3, so end becomes 5 and the answer is group 1. There must be a group, and i must
// be below the sum of the group counts, or the walk leaves the list.
size_t RecoveryTable::GroupOfShard(size_t i) const {
  size_t g = 0;
  for (size_t end = groups[0].shards; i >= end; end += groups[++g].shards) {}
  return g;
}

size_t RecoveryTable::GroupOfRecovery(size_t i) const {
  size_t g = 0;
  for (size_t end = groups[0].recovery; i >= end; end += groups[++g].recovery) {}
  return g;
}

// Shorter shards count as zero-padded to this size, so it is also the size of each parity shard in
// the group.
uint64_t RecoveryTable::GroupShardSize(size_t g) const {
  const size_t first = FirstShard(g);
  uint64_t most = 0;
  for (size_t i = first; i < first + groups[g].shards; ++i) most = std::max(most, shards[i].size);
  return most;
}

uint64_t RecoveryTable::EncodedSize() const {
  // The last 4 bytes are the table's checksum. One group of 3 shards and 1 recovery file takes 48
  // + 8 + 51 + 4 + 4 = 115 bytes, plus 4 for each stretch CRC.
  uint64_t size = kRecoveryTableFixedSize + groups.size() * kGroupRecordSize + shards.size() * kShardRecordSize +
                  recovery.size() * kRecoveryRecordSize + 4;
  for (const auto* members : {&shards, &recovery})
    for (const RecoveryMember& m : *members) size += 4 * m.stretchCrcs.size();
  return size;
}

Bytes RecoveryTable::Encode() const {
  Bytes out(EncodedSize(), 0);
  std::copy(kTableMagic.begin(), kTableMagic.end(), out.begin());
  StoreU16(&out[4], kVersion);
  std::copy(setId.begin(), setId.end(), out.begin() + 8);
  StoreU32(&out[24], stretchSize);
  StoreU32(&out[28], uint32_t(shards.size()));
  StoreU32(&out[32], uint32_t(recovery.size()));
  StoreU32(&out[36], uint32_t(groups.size()));
  // The buffer already has its final size, so the stored length includes the checksum written at
  // the end; Decode compares it with the bytes it is given.
  StoreU64(&out[40], out.size());
  size_t at = kRecoveryTableFixedSize;
  for (const RecoveryGroup& g : groups) {
    StoreU32(&out[at], g.shards);
    StoreU32(&out[at + 4], g.recovery);
    at += kGroupRecordSize;
  }
  for (const RecoveryMember& s : shards) {
    out[at] = uint8_t(s.kind);
    StoreU32(&out[at + 1], s.number);
    StoreU64(&out[at + 5], s.size);
    StoreU32(&out[at + 13], s.crc);
    at += kShardRecordSize;
  }
  for (const RecoveryMember& r : recovery) {
    StoreU32(&out[at], r.crc);
    at += kRecoveryRecordSize;
  }
  for (const auto* members : {&shards, &recovery})
    for (const RecoveryMember& m : *members)
      for (uint32_t crc : m.stretchCrcs) {
        StoreU32(&out[at], crc);
        at += 4;
      }
  StoreU32(&out[at], Crc32Compute(ByteSpan(out.data(), at)));
  return out;
}

// Needs only the fixed fields, so the full length can be learned before the rest is at hand. The
// value is returned as stored, covered by no checksum at this point.
Result<uint64_t> RecoveryTable::DeclaredLength(ByteSpan fixed) {
  if (fixed.size() < kRecoveryTableFixedSize) return Fail(ErrorKind::Corrupt, "recovery table too short");
  if (!std::equal(kTableMagic.begin(), kTableMagic.end(), fixed.begin()))
    return Fail(ErrorKind::Corrupt, "invalid recovery table magic number");
  if (LoadU16(&fixed[4]) != kVersion) return Fail(ErrorKind::Corrupt, "unknown recovery table version");
  return LoadU64(&fixed[40]);
}

Result<RecoveryTable> RecoveryTable::Decode(ByteSpan bytes) {
  auto corrupt = [](const std::string& why) { return Fail(ErrorKind::Corrupt, "recovery table: " + why); };
  auto declared = DeclaredLength(bytes);
  if (!declared) return Forward(declared);
  // The minimum length also keeps the subtraction of the 4 checksum bytes below from wrapping.
  if (*declared != bytes.size() || bytes.size() < kRecoveryTableFixedSize + 4) return corrupt("length mismatch");
  if (LoadU32(&bytes[bytes.size() - 4]) != Crc32Compute(bytes.first(bytes.size() - 4)))
    return corrupt("checksum mismatch");
  RecoveryTable t;
  std::copy_n(bytes.begin() + 8, 16, t.setId.begin());
  t.stretchSize = LoadU32(&bytes[24]);
  const uint32_t shardCount = LoadU32(&bytes[28]), recoveryCount = LoadU32(&bytes[32]);
  const uint32_t groupCount = LoadU32(&bytes[36]);
  if (t.stretchSize < kMinStretch || t.stretchSize > kMaxStretch) return corrupt("invalid stretch size");
  // A group holds at least one shard, so more groups than shards cannot be right.
  if (groupCount == 0 || shardCount > kMaxMembers || recoveryCount > kMaxMembers || groupCount > shardCount)
    return corrupt("invalid counts");
  // The reader's span ends before the checksum, so no field can be read from it.
  FieldReader in(bytes.first(bytes.size() - 4));
  in.Skip(kRecoveryTableFixedSize);  // the fixed fields, read above
  const uint64_t records =
      uint64_t(groupCount) * kGroupRecordSize + uint64_t(shardCount) * kShardRecordSize + uint64_t(recoveryCount) * 4;
  // Covers the group, shard and recovery records together, which is why the loops over them read
  // without asking again and the lists can be resized to the stored counts.
  if (!in.Has(records)) return corrupt("length mismatch");
  uint64_t shardsSeen = 0, recoverySeen = 0;
  t.groups.resize(groupCount);
  for (RecoveryGroup& g : t.groups) {
    g.shards = in.U32();
    g.recovery = in.U32();
    // Adding in 64 bits keeps two large stored counts from wrapping to a small sum that would pass
    // the limit.
    if (g.shards == 0 || g.recovery == 0 || uint64_t(g.shards) + g.recovery > 255) return corrupt("invalid group");
    shardsSeen += g.shards;
    recoverySeen += g.recovery;
  }
  // The lookups by group index the lists through these sums, so they must match the list lengths
  // exactly.
  if (shardsSeen != shardCount || recoverySeen != recoveryCount) return corrupt("groups do not cover the set");
  t.shards.resize(shardCount);
  for (RecoveryMember& s : t.shards) {
    const uint8_t kind = in.U8();
    if (kind > uint8_t(ShardKind::DataBlock)) return corrupt("invalid shard kind");
    s.kind = ShardKind(kind);
    s.number = in.U32();
    s.size = in.U64();
    s.crc = in.U32();
  }
  // One index container and distinct block numbers: each shard names one file of the set.
  std::set<uint32_t> numbers;
  size_t indexContainers = 0;
  for (const RecoveryMember& m : t.shards) {
    if (m.kind == ShardKind::IndexContainer) ++indexContainers;
    else if (!numbers.insert(m.number).second) return corrupt("a data-block file is named twice");
  }
  if (indexContainers != 1) return corrupt("the set must hold one index container");
  t.recovery.resize(recoveryCount);
  for (size_t i = 0; i < t.recovery.size(); ++i) {
    // A recovery file's number is not stored in its record; it is the position in the list.
    t.recovery[i].number = uint32_t(i);
    t.recovery[i].crc = in.U32();
  }
  for (size_t g = 0; g < t.groups.size(); ++g) {
    // The size of a recovery file is not stored either. It has to be set here, before the loop
    // below derives the number of its stretch CRCs from it.
    const uint64_t s = t.GroupShardSize(g);
    const size_t first = t.FirstRecovery(g);
    for (size_t i = first; i < first + t.groups[g].recovery; ++i) t.recovery[i].size = s;
  }
  for (auto* members : {&t.shards, &t.recovery})
    for (RecoveryMember& m : *members) {
      const uint64_t count = StretchCount(m.size, t.stretchSize);
      // A stored size may claim far more stretches than the table holds, so the CRCs must be
      // present before the list is resized.
      if (count > (uint64_t(1) << 40) || !in.Has(count * 4)) return corrupt("length mismatch");
      m.stretchCrcs.resize(count);
      for (uint32_t& crc : m.stretchCrcs) crc = in.U32();
    }
  // Leftover bytes mean that the counts and the stored length disagree.
  if (in.Has(1)) return corrupt("length mismatch");
  return t;
}

std::vector<RecoveryGroup> PlanRecoveryGroups(uint32_t shards, uint8_t level) {
  // The clamp keeps the divisor 100 - l at 50 or more. Adding half the divisor rounds to nearest:
  // 150 shards at level 10 give (1500 + 45) / 90 = 17 recovery files.
  const uint64_t l = std::clamp<uint64_t>(level, 1, 50);
  auto recoveryFor = [l](uint64_t n) { return std::max<uint64_t>(1, (n * l + (100 - l) / 2) / (100 - l)); };
  if (shards == 0) return {};
  uint64_t most = 1;  // the largest group that keeps n + r within 255
  while (most + 1 + recoveryFor(most + 1) <= 255) ++most;
  // At level 10 the largest group is 229 shards with 25 recovery files, since 230 would need 26
  // and reach 256. So 301 shards need (301 + 228) / 229 = 2 groups.
  const uint64_t count = (uint64_t(shards) + most - 1) / most;
  std::vector<RecoveryGroup> groups;
  for (uint64_t g = 0; g < count; ++g) {
    // The first shards % count groups take one shard more: 301 over 2 groups gives 151 and 150.
    const uint64_t n = shards / count + (g < shards % count);
    groups.push_back({uint32_t(n), uint32_t(recoveryFor(n))});
  }
  return groups;
}

std::string RecoveryFilePath(const std::string& indexPath, uint32_t number) {
  return indexPath + ".rec" + std::to_string(number);
}

}  // namespace qarc
