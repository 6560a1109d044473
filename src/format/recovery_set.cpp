/*
 * Makes, checks and applies the recovery files of a container set. Each group's shard files are
 * coded together, byte position by byte position, so a stretch lost in no more files than the
 * group has recovery files can be recomputed. WriteRecoveryFiles gathers CRC-32s while it computes
 * the parity and puts the resulting table into every recovery file. CheckRecoverySet finds such a
 * table again and measures all members against it; RebuildMembers takes that result and writes the
 * wanted members to files the caller supplies. Member indices run through all shards first, then
 * all recovery files.
 */
#include "format/recovery_set.h"

#include <algorithm>
#include <map>

#include "base/memory.h"
#include "format/crc32.h"
#include "format/header.h"
#include "protect/erasure_code.h"
#include "protect/fec.h"
#include "protect/fec_repair.h"
#include "protect/fec_stream.h"

namespace qarc {
namespace {

// Recovery files sought beyond the last one a table names, for a set whose first files are lost.
constexpr uint32_t kProbedRecoveryFiles = 256;
// Bytes of one shard read or written at a time while the recovery files are made.
constexpr uint64_t kBatchBudget = uint64_t(32) << 20;
// Caps the batch for small groups, where the byte budget alone would allow far more stretches at
// once.
constexpr uint64_t kMostStretchesPerBatch = 16;

// Must use the level that writeRecoveryHead passes to CreateFEC: coveredOffset relies on this
// length before the parity exists, and a longer parity would overwrite the start of the shard
// parity.
uint64_t tableParityLength(uint64_t tableLength) { return FECLength(tableLength, kRecoveryTableParityLevel); }

// Where a member's covered bytes begin in its file: a recovery file's parity follows its head, the table and the
// table's parity.
uint64_t coveredOffset(const RecoveryTable& t, bool recovery) {
  // Shards are covered from their first byte, so their base is 0.
  const uint64_t table = t.EncodedSize();
  return recovery ? kRecoveryHeadSize + table + tableParityLength(table) : 0;
}

// Head, table and table parity of a recovery file, at its start.
Status writeRecoveryHead(fs::File& out, const RecoveryTable& t, uint32_t number) {
  // The head records the lengths of the table and its parity, so both are made before it is
  // encoded. The three pieces lie back to back and end where coveredOffset places the shard
  // parity.
  const Bytes table = t.Encode();
  auto parity = CreateFEC(table, kRecoveryTableParityLevel);
  if (!parity) return Forward(parity);
  const RecoveryHead head{t.setId, number, table.size(), parity->size()};
  if (auto s = out.WriteAt(0, head.Encode()); !s) return s;
  if (auto s = out.WriteAt(kRecoveryHeadSize, table); !s) return s;
  return out.WriteAt(kRecoveryHeadSize + table.size(), *parity);
}

// The CRC-32s of the stretches that `bytes` (at `offset` of the member, a stretch boundary) completes.
void noteStretches(RecoveryMember& m, uint64_t offset, ByteSpan bytes, uint32_t stretch) {
  // Calls for one member must come in ascending order without gaps, because m.crc is carried from
  // piece to piece, and stretchCrcs must already have its full length. With stretches of 4 bytes,
  // 6 bytes at offset 8 fill entries 2 and 3, the last from 2 bytes. Only the member's end may
  // leave a short piece.
  for (uint64_t at = 0; at < bytes.size(); at += stretch) {
    const ByteSpan piece = bytes.subspan(at, std::min<uint64_t>(stretch, bytes.size() - at));
    m.stretchCrcs[(offset + at) / stretch] = Crc32Compute(piece);
    m.crc = Crc32Update(m.crc, piece);
  }
}

// What one existing recovery file gave. Head and table are filled independently, and a file with
// neither still counts as found.
struct Candidate {
  uint32_t number = 0;
  std::optional<RecoveryHead> head;
  std::optional<RecoveryTable> table;
};

// A recovery file's head and table as far as they read; nothing when the file is not there.
Result<std::optional<Candidate>> readCandidate(const std::string& path, uint32_t number) {
  // There are three outcomes: nothing when the file doesn't exist, a Candidate with empty parts
  // when its content is damaged, and an error when opening or reading fails. Damage is thus never
  // reported as an error, and the scan in CheckRecoverySet can go on.
  uint64_t size = 0;
  auto file = fs::OpenRegular(path, size);
  if (!file) {
    if (file.error().kind() == ErrorKind::NotFound) return std::optional<Candidate>();
    return Forward(file);
  }
  Candidate c;
  c.number = number;
  std::array<uint8_t, kRecoveryHeadSize + kRecoveryTableFixedSize> fixed{};
  if (size < fixed.size()) return std::optional<Candidate>(c);
  if (auto s = file->ReadExactAt(0, fixed); !s) return Forward(s);
  if (auto head = RecoveryHead::Decode(fixed)) c.head = *head;
  // The table's length from the head, or from the table itself when the head is damaged.
  Result<uint64_t> length = c.head ? Result<uint64_t>(c.head->tableLength)
                                   : RecoveryTable::DeclaredLength(ByteSpan(fixed).subspan(kRecoveryHeadSize));
  // The length may come from damaged bytes, so it is held against the limit and the file size
  // before memory is taken for it. The subtraction can't wrap, as the file holds at least the
  // head.
  if (!length || *length > kMaxRecoveryTableLength || *length > size - kRecoveryHeadSize)
    return std::optional<Candidate>(c);
  Bytes bytes;
  if (auto s = TryResize(bytes, *length); !s) return Forward(s);
  if (auto s = file->ReadExactAt(kRecoveryHeadSize, bytes); !s) return Forward(s);
  if (auto table = RecoveryTable::Decode(bytes)) {
    c.table = std::move(*table);
    return std::optional<Candidate>(std::move(c));
  }
  // A damaged table is corrected from its parity, which follows it.
  const uint64_t parityLength = tableParityLength(*length);
  // The table was just shown to fit in the file, so the remaining room can't go below zero here.
  if (parityLength == 0 || parityLength > size - kRecoveryHeadSize - *length) return std::optional<Candidate>(c);
  Bytes parity;
  if (auto s = TryResize(parity, parityLength); !s) return Forward(s);
  if (auto s = file->ReadExactAt(kRecoveryHeadSize + *length, parity); !s) return Forward(s);
  // The correction is made in `bytes` itself, which is then decoded again. Only that second decode
  // decides whether the table is accepted.
  auto stats = DecodeFECInMemory(bytes, parity, kRecoveryTableParityLevel, /*apply=*/true);
  if (stats && stats->Repairable())
    if (auto table = RecoveryTable::Decode(bytes)) c.table = std::move(*table);
  return std::optional<Candidate>(std::move(c));
}

// Reads `length` covered bytes of a member at `at` (beyond its end: as many as there are).
class MemberReader {
 public:
  // A file that doesn't exist is no error: present() stays false and Read answers false for any
  // non-empty range, so the caller can treat it as lost.
  Status Open(const std::string& path) {
    uint64_t size = 0;
    auto file = fs::OpenRegular(path, size);
    if (!file) {
      if (file.error().kind() == ErrorKind::NotFound) return Ok();
      return Forward(file);
    }
    file_.emplace(std::move(*file));
    size_ = size;
    return Ok();
  }
  bool present() const { return file_.has_value(); }
  uint64_t size() const { return size_; }
  // Fills `out` from `at`; false when the file does not hold all of it.
  Result<bool> Read(uint64_t at, MutableByteSpan out) const {
    // An empty range succeeds even without a file, which suits positions past a short shard's end.
    // Comparing with size_ - at, after at > size_ is ruled out, avoids an overflow of at +
    // out.size().
    if (out.empty()) return true;
    if (!file_ || at > size_ || out.size() > size_ - at) return false;
    if (auto s = file_->ReadExactAt(at, out); !s) return Forward(s);
    return true;
  }

 private:
  std::optional<fs::File> file_;
  uint64_t size_ = 0;
};

// Checks one member's covered bytes stretch by stretch against the table.
Status checkMember(MemberHealth& m, const RecoveryMember& record, uint64_t base, uint32_t stretch) {
  // The caller must have set path, expectedSize and headDamaged, since the state is derived from
  // them at the end. `base` is where the covered bytes begin in the file.
  MemberReader reader;
  if (auto s = reader.Open(m.path); !s) return s;
  // Everything starts as bad, so a file that isn't there needs no loop: all its stretches are
  // already counted as lost.
  m.bad.assign(record.stretchCrcs.size(), true);
  if (!reader.present()) {
    m.state = MemberState::Missing;
    m.badStretches = m.bad.size();
    return Ok();
  }
  m.actualSize = reader.size();
  Bytes buffer(stretch);
  uint32_t whole = 0;
  for (size_t j = 0; j < record.stretchCrcs.size(); ++j) {
    const uint64_t at = uint64_t(j) * stretch;
    // The last stretch may be short: a record of 10 bytes with stretches of 4 is read as 4, 4 and
    // 2.
    const MutableByteSpan piece(buffer.data(), std::min<uint64_t>(stretch, record.size - at));
    auto read = reader.Read(base + at, piece);
    if (!read) return Forward(read);
    // A stretch the file can't fill is left out of the running CRC. That does no harm, because the
    // whole is compared only when no stretch is bad.
    if (*read) whole = Crc32Update(whole, piece);
    m.bad[j] = !*read || Crc32Compute(piece) != record.stretchCrcs[j];
  }
  m.badStretches = uint64_t(std::count(m.bad.begin(), m.bad.end(), true));
  if (m.badStretches == 0 && whole != record.crc) {  // every stretch agrees, the whole does not: nothing located
    m.bad.assign(m.bad.size(), true);
    m.badStretches = m.bad.size();
  }
  // A wrong size outranks damage. A file with extra bytes at its end may have no bad stretch and
  // still must not pass as intact.
  if (m.actualSize != m.expectedSize) m.state = MemberState::WrongSize;
  else if (m.badStretches > 0 || m.headDamaged) m.state = MemberState::Damaged;
  return Ok();
}

// Why a group's damage can't be rebuilt, or "".
std::string groupObstacle(const RecoveryCheck& c, size_t g) {
  // Lists the group's members from check.members, where the recovery files come after the shards
  // of all groups; hence the added t.shards.size().
  const RecoveryTable& t = c.table;
  const size_t firstShard = t.FirstShard(g), firstRecovery = t.shards.size() + t.FirstRecovery(g);
  std::vector<const MemberHealth*> members;
  for (size_t i = 0; i < t.groups[g].shards; ++i) members.push_back(&c.members[firstShard + i]);
  for (size_t i = 0; i < t.groups[g].recovery; ++i) members.push_back(&c.members[firstRecovery + i]);
  const uint64_t stretches = StretchCount(t.GroupShardSize(g), t.stretchSize);
  // Losses are counted for each stretch, not for each file. With 2 recovery files, three damaged
  // files are no obstacle as long as no stretch is bad in all three.
  for (uint64_t j = 0; j < stretches; ++j) {
    uint64_t lost = 0;
    // A shorter shard has fewer stretches. Beyond its end its bytes are known to be zero, so it
    // can't be lost there.
    for (const MemberHealth* m : members) lost += j < m->bad.size() && m->bad[j];
    if (lost > t.groups[g].recovery)
      return std::to_string(lost) + " damaged or missing files share bytes " + std::to_string(j * t.stretchSize) +
             "-" + std::to_string((j + 1) * t.stretchSize - 1) +
             (t.groups.size() > 1 ? " in group " + std::to_string(g) : "") + "; the recovery files rebuild at most " +
             std::to_string(t.groups[g].recovery);
  }
  return "";
}

}  // namespace

// `index` is a position in table.shards or table.recovery. A data block's name comes from its
// recorded number, which need not equal that position.
std::string MemberPath(const std::string& indexPath, const RecoveryTable& table, bool recovery, size_t index) {
  if (recovery) return RecoveryFilePath(indexPath, uint32_t(index));
  const RecoveryMember& s = table.shards[index];
  return s.kind == ShardKind::IndexContainer ? indexPath : DataBlockPath(indexPath, s.number);
}

bool RecoveryCheck::Intact() const {
  return std::all_of(members.begin(), members.end(), [](const MemberHealth& m) { return m.state == MemberState::Intact; });
}

// Returns positions in `members`, the same numbering that RebuildMembers hands to its target
// function.
std::vector<size_t> RecoveryCheck::Damaged() const {
  std::vector<size_t> out;
  for (size_t i = 0; i < members.size(); ++i)
    if (members[i].state != MemberState::Intact) out.push_back(i);
  return out;
}

std::string MemberStateText(const MemberHealth& m) {
  switch (m.state) {
    case MemberState::Intact:
      return "intact";
    case MemberState::Damaged:
      // Without a bad stretch this state can only come from headDamaged: the parity itself is
      // sound.
      if (m.badStretches == 0) return "damaged (its head or table)";
      return "damaged (" + std::to_string(m.badStretches) + (m.badStretches == 1 ? " stretch)" : " stretches)");
    case MemberState::Missing:
      return "missing";
    case MemberState::WrongSize:
      return "wrong size (" + std::to_string(m.actualSize) + " of " + std::to_string(m.expectedSize) + " bytes)";
    case MemberState::Foreign:
      return "from another set";
  }
  return "";
}

// `outs` holds one open file for each recovery file, in table order over all groups. Parity is
// written first, at an offset that leaves room for the head, because the table isn't complete
// until every shard has been read. A failure during that pass leaves parity without a head in the
// files.
Status WriteRecoveryFiles(std::span<const SetFile> files, uint8_t level, const std::array<uint8_t, 16>& setId,
                          std::span<fs::File* const> outs) {
  RecoveryTable t;
  t.setId = setId;
  t.groups = PlanRecoveryGroups(uint32_t(files.size()), level);
  uint64_t recoveryCount = 0;
  for (const RecoveryGroup& g : t.groups) recoveryCount += g.recovery;
  if (recoveryCount != outs.size()) return Fail("recovery files: expected " + std::to_string(recoveryCount));
  // The readers stay open for the whole run, and the sizes they found on opening are the ones the
  // table records.
  std::vector<MemberReader> readers(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (auto s = readers[i].Open(files[i].path); !s) return s;
    if (!readers[i].present()) return Fail(ErrorKind::NotFound, "open " + fs::Shown(files[i].path) + ": no such file");
    RecoveryMember m;
    m.kind = files[i].kind;
    m.number = files[i].number;
    m.size = readers[i].size();
    t.shards.push_back(std::move(m));
  }
  // Stretches as short as the table allows: scattered damage in several files then rarely shares a stretch, and
  // each stretch is mended on its own. A set of many terabytes takes longer ones (a table of at most 2^24 each).
  uint64_t largest = 0;
  // For example, 20 members whose largest shard has 1,000,000 stretches need 20,000,000 entries,
  // more than 2^24 = 16,777,216; one doubling brings that to 10,000,000. The loop also ends once a
  // stretch reaches 2^24 bytes, whatever the count.
  for (const RecoveryMember& m : t.shards) largest = std::max(largest, m.size);
  t.stretchSize = kRecoveryStretchSize;
  while (StretchCount(largest, t.stretchSize) * (t.shards.size() + recoveryCount) > (uint64_t(1) << 24) &&
         t.stretchSize < (uint32_t(1) << 24))
    t.stretchSize *= 2;
  // The CRC lists get their final length now: noteStretches writes into them by index, and the
  // table must be measured before any CRC is known.
  for (RecoveryMember& m : t.shards) m.stretchCrcs.resize(StretchCount(m.size, t.stretchSize));
  for (size_t g = 0; g < t.groups.size(); ++g)
    for (uint32_t i = 0; i < t.groups[g].recovery; ++i) {
      // Recovery files are numbered through all groups, so the number equals the position in
      // `outs`. Each is as long as the range over which its group is coded.
      RecoveryMember m;
      m.number = uint32_t(t.recovery.size());
      m.size = t.GroupShardSize(g);
      m.stretchCrcs.resize(StretchCount(m.size, t.stretchSize));
      t.recovery.push_back(std::move(m));
    }
  // Taken only after both member lists are complete, since another entry would lengthen the table
  // and move the parity.
  const uint64_t parityAt = coveredOffset(t, true);
  for (size_t g = 0; g < t.groups.size(); ++g) {
    const size_t n = t.groups[g].shards, r = t.groups[g].recovery;
    const size_t firstShard = t.FirstShard(g), firstRecovery = t.FirstRecovery(g);
    auto code = ErasureCode::For(int(n), int(r));
    if (!code) return Forward(code);
    // A whole number of stretches, so each batch starts on a boundary as noteStretches requires.
    // With 8 files and 64 KiB stretches the budget allows 32 MiB / 512 KiB = 64, cut to 16, or 1
    // MiB per file; with 100 files it allows 5. At least one stretch is taken even if that exceeds
    // the budget.
    const uint64_t batch =
        t.stretchSize * std::clamp<uint64_t>(kBatchBudget / ((n + r) * t.stretchSize), 1, kMostStretchesPerBatch);
    Bytes buffers;
    if (auto s = TryResize(buffers, (n + r) * batch); !s) return s;
    std::vector<uint8_t*> data(n), parity(r);
    for (size_t i = 0; i < n; ++i) data[i] = &buffers[i * batch];
    for (size_t i = 0; i < r; ++i) parity[i] = &buffers[(n + i) * batch];
    const uint64_t shardSize = t.GroupShardSize(g);
    for (uint64_t off = 0; off < shardSize; off += batch) {
      const uint64_t len = std::min(batch, shardSize - off);
      for (size_t i = 0; i < n; ++i) {
        RecoveryMember& m = t.shards[firstShard + i];
        // What the shard still has in this batch: size 10, offset 8 and length 4 give 2 bytes.
        // Past its end this is 0, and Read accepts the empty range.
        const uint64_t have = m.size > off ? std::min(len, m.size - off) : 0;
        auto read = readers[firstShard + i].Read(off, MutableByteSpan(data[i], have));
        if (!read) return Forward(read);
        if (!*read)
          return Fail(ErrorKind::Corrupt, "read " + fs::Shown(files[firstShard + i].path) + ": unexpected EOF");
        // The code needs equal lengths, so short shards are extended with zeros. The zeros enter
        // the parity but not the CRCs, which cover only real bytes.
        std::fill(data[i] + have, data[i] + len, uint8_t(0));
        noteStretches(m, off, ByteSpan(data[i], have), t.stretchSize);
      }
      code->Encode(len, data.data(), parity.data());
      for (size_t i = 0; i < r; ++i) {
        if (auto s = outs[firstRecovery + i]->WriteAt(parityAt + off, ByteSpan(parity[i], len)); !s) return s;
        noteStretches(t.recovery[firstRecovery + i], off, ByteSpan(parity[i], len), t.stretchSize);
      }
    }
  }
  // All groups are done and every CRC is in the table, so the same table can now go into each
  // file.
  for (size_t i = 0; i < outs.size(); ++i)
    if (auto s = writeRecoveryHead(*outs[i], t, uint32_t(i)); !s) return s;
  return Ok();
}

// Probes a range of numbers instead of just the first, as any of the files may be lost. Only the
// names are looked up; the content may still turn out unusable.
bool HasRecoveryFiles(const std::string& indexPath) {
  for (uint32_t i = 0; i < kProbedRecoveryFiles; ++i)
    if (fs::Lstat(RecoveryFilePath(indexPath, i))) return true;
  return false;
}

// Returns nothing when no table could be read, even if recovery files exist. Damage is reported
// through the members' states and `obstacle`; an error means that a file could not be opened or
// read.
Result<std::optional<RecoveryCheck>> CheckRecoverySet(const std::string& indexPath) {
  std::vector<Candidate> found;
  uint64_t limit = kProbedRecoveryFiles;
  for (uint64_t i = 0; i < limit; ++i) {
    auto c = readCandidate(RecoveryFilePath(indexPath, uint32_t(i)), uint32_t(i));
    if (!c) return Forward(c);
    if (!*c) continue;
    // A table may name more files than are probed by default: one listing 300 extends the scan
    // from 256 to 300. Gaps in the numbering don't end it.
    if ((*c)->table) limit = std::max<uint64_t>(limit, (*c)->table->recovery.size());
    found.push_back(std::move(**c));
  }
  // The set the most sound tables describe; on a tie, the one of the lowest-numbered file.
  std::map<std::array<uint8_t, 16>, size_t> votes;
  const Candidate* chosen = nullptr;
  for (const Candidate& c : found)
    if (c.table && ++votes[c.table->setId] > (chosen ? votes[chosen->table->setId] : 0)) chosen = &c;
  if (!chosen) return std::optional<RecoveryCheck>();

  RecoveryCheck check;
  check.indexPath = indexPath;
  check.table = *chosen->table;
  const RecoveryTable& t = check.table;
  // The reference that each recovery file's own table is compared with below.
  const Bytes encoded = t.Encode();
  for (size_t i = 0; i < t.shards.size(); ++i) {
    MemberHealth m;
    m.path = MemberPath(indexPath, t, false, i);
    m.index = i;
    m.expectedSize = t.shards[i].size;
    if (auto s = checkMember(m, t.shards[i], 0, t.stretchSize); !s) return Forward(s);
    check.members.push_back(std::move(m));
  }
  const uint64_t parityAt = coveredOffset(t, true);
  for (size_t i = 0; i < t.recovery.size(); ++i) {
    MemberHealth m;
    m.path = MemberPath(indexPath, t, true, i);
    m.recovery = true;
    m.index = i;
    m.expectedSize = parityAt + t.recovery[i].size;
    // Gaps are not stored in `found`, so a file is looked up by its number rather than by
    // position.
    auto c = std::find_if(found.begin(), found.end(), [&](const Candidate& f) { return f.number == i; });
    // Another set's id in either the head or the table is enough. If neither could be read, the
    // file counts as damaged instead.
    const bool foreign = c != found.end() && ((c->table && c->table->setId != t.setId) ||
                                              (c->head && c->head->setId != t.setId));
    if (foreign) {
      // Its parity belongs to other data, so all its stretches count as lost and groupObstacle
      // can't rely on them. checkMember is skipped.
      m.state = MemberState::Foreign;
      m.headDamaged = true;
      m.bad.assign(t.recovery[i].stretchCrcs.size(), true);
      m.badStretches = m.bad.size();
      check.warnings.push_back("Warning: " + m.path + " belongs to another set; ignored.");
      check.members.push_back(std::move(m));
      continue;
    }
    // Has to be set before checkMember, which turns it into the Damaged state even when all parity
    // stretches agree.
    m.headDamaged = c == found.end() || !c->head || c->head->fileNumber != i || !c->table ||
                    c->table->Encode() != encoded;
    if (auto s = checkMember(m, t.recovery[i], parityAt, t.stretchSize); !s) return Forward(s);
    check.members.push_back(std::move(m));
  }
  // Stops at the first group that can't be rebuilt; an empty text means that no group has too many
  // losses in one stretch.
  for (size_t g = 0; g < t.groups.size() && check.obstacle.empty(); ++g) check.obstacle = groupObstacle(check, g);
  return std::optional<RecoveryCheck>(std::move(check));
}

// `target` is asked once for each member and returns the file to write, or null for a member to
// leave alone. Sources are read and tested again here instead of trusting check.members[].bad, so
// a change since the check is noticed. On failure the outputs may be partly written.
Status RebuildMembers(const RecoveryCheck& check, const std::function<fs::File*(size_t member)>& target) {
  const RecoveryTable& t = check.table;
  const uint32_t stretch = t.stretchSize;
  const uint64_t parityAt = coveredOffset(t, true);
  // Maps a member index to its record: with 5 shards, member 6 is recovery[1].
  auto record = [&](size_t member) -> const RecoveryMember& {
    return member < t.shards.size() ? t.shards[member] : t.recovery[member - t.shards.size()];
  };
  for (size_t g = 0; g < t.groups.size(); ++g) {
    // Data shards first, then parity, the same order as in WriteRecoveryFiles. The positions in
    // this list are the ones passed to the code as `lost`.
    std::vector<size_t> members;
    for (size_t i = 0; i < t.groups[g].shards; ++i) members.push_back(t.FirstShard(g) + i);
    for (size_t i = 0; i < t.groups[g].recovery; ++i) members.push_back(t.shards.size() + t.FirstRecovery(g) + i);
    std::vector<fs::File*> outs;
    bool wanted = false;
    for (size_t m : members) {
      outs.push_back(target(m));
      wanted = wanted || outs.back();
    }
    // A group with nothing to write is skipped before any of its files are opened.
    if (!wanted) continue;
    const size_t n = t.groups[g].shards, r = t.groups[g].recovery;
    auto code = ErasureCode::For(int(n), int(r));
    if (!code) return Forward(code);
    // Absent files open without error and fail on each read, so they join `lost` below.
    std::vector<MemberReader> readers(members.size());
    for (size_t i = 0; i < members.size(); ++i)
      if (auto s = readers[i].Open(check.members[members[i]].path); !s) return s;
    Bytes buffers;
    if (auto s = TryResize(buffers, members.size() * stretch); !s) return s;
    std::vector<uint8_t*> shards(members.size());
    for (size_t i = 0; i < members.size(); ++i) shards[i] = &buffers[i * stretch];
    std::vector<uint32_t> wholes(members.size(), 0);
    const uint64_t stretches = StretchCount(t.GroupShardSize(g), stretch);
    for (uint64_t j = 0; j < stretches; ++j) {
      const uint64_t at = j * stretch;
      std::vector<int> lost;
      bool targetLost = false;
      for (size_t i = 0; i < members.size(); ++i) {
        const RecoveryMember& rec = record(members[i]);
        // Bytes of this stretch that the member really has. With none, its zeros are known and it
        // can't be lost.
        const uint64_t have = rec.size > at ? std::min<uint64_t>(stretch, rec.size - at) : 0;
        const uint64_t base = members[i] < t.shards.size() ? 0 : parityAt;
        auto read = readers[i].Read(base + at, MutableByteSpan(shards[i], have));
        if (!read) return Forward(read);
        std::fill(shards[i] + have, shards[i] + stretch, uint8_t(0));
        if (have > 0 && (!*read || Crc32Compute(ByteSpan(shards[i], have)) != rec.stretchCrcs[j])) {
          lost.push_back(int(i));
          targetLost = targetLost || outs[i];
        }
      }
      // Rebuilding is needed only if a wanted member lacks this stretch. Damage confined to other
      // members is passed over, and sound stretches of a wanted member are simply copied.
      if (targetLost) {
        if (auto s = code->Rebuild(stretch, shards.data(), lost); !s)
          return Fail(ErrorKind::Corrupt, "bytes " + std::to_string(at) + "-" + std::to_string(at + stretch - 1) +
                                              " can't be rebuilt: " + s.error().message());
      }
      for (size_t i = 0; i < members.size(); ++i) {
        if (!outs[i]) continue;
        const RecoveryMember& rec = record(members[i]);
        const uint64_t have = rec.size > at ? std::min<uint64_t>(stretch, rec.size - at) : 0;
        if (have == 0) continue;
        const ByteSpan bytes(shards[i], have);
        // Tested before the write, so a wrongly rebuilt stretch doesn't reach the output.
        if (Crc32Compute(bytes) != rec.stretchCrcs[j])
          return Fail(ErrorKind::Corrupt, "rebuilt bytes of " + check.members[members[i]].path + " fail their CRC-32");
        wholes[i] = Crc32Update(wholes[i], bytes);
        const uint64_t base = members[i] < t.shards.size() ? 0 : parityAt;
        if (auto s = outs[i]->WriteAt(base + at, bytes); !s) return s;
      }
    }
    for (size_t i = 0; i < members.size(); ++i) {
      if (!outs[i]) continue;
      const RecoveryMember& rec = record(members[i]);
      if (wholes[i] != rec.crc)
        return Fail(ErrorKind::Corrupt, "rebuilt " + check.members[members[i]].path + " fails its CRC-32");
      const bool recovery = members[i] >= t.shards.size();
      // Head, table and table parity are made anew from check.table, not copied from the old file,
      // so a damaged head is replaced as well.
      if (recovery) {
        if (auto s = writeRecoveryHead(*outs[i], t, rec.number); !s) return s;
      }
      // Cuts off whatever an output held beyond the recorded end, and gives an empty member, for
      // which nothing was written, its size of 0.
      if (auto s = outs[i]->Resize((recovery ? parityAt : 0) + rec.size); !s) return s;
    }
  }
  return Ok();
}

}  // namespace qarc
