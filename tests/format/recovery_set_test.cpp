/*
 * Tests recovery files from the plan down to the rebuilt bytes. The first tests work in memory:
 * how shards are split into groups, and how the table and the head of a recovery file are encoded
 * and refused when damaged. The others write a real set with Make, damage files on disk, and let
 * Check report the state of each member. ExpectRebuilt then rebuilds into separate copies and
 * compares them with the contents Make remembered. Make has to run before Check, since it sets the
 * path and the remembered contents both helpers use.
 */
#include "format/recovery_set.h"

#include <gtest/gtest.h>

#include "format/crc32.h"
#include "test_util.h"

namespace qarc {
namespace {

using test::RandomBytes;
using test::ReadFileText;
using test::WriteFile;

TEST(RecoveryTableTest, PlanGivesTheDataParitysShareInGroupsOfAtMost255) {
  struct Case {
    uint32_t shards;
    uint8_t level;
    std::vector<std::pair<uint32_t, uint32_t>> groups;
  };
  // At level 10, 229 shards and 25 recovery shards stay in one group of 254, while 230 shards
  // become two groups of 115 + 13. An odd count gives the first group the extra shard, as in 301 =
  // 151 + 150.
  const std::vector<Case> cases = {
      {1, 10, {{1, 1}}},    {11, 10, {{11, 1}}},   {11, 30, {{11, 5}}},    {4, 30, {{4, 2}}},
      {229, 10, {{229, 25}}}, {230, 10, {{115, 13}, {115, 13}}}, {301, 10, {{151, 17}, {150, 17}}},
      {3, 50, {{3, 3}}},    {128, 50, {{64, 64}, {64, 64}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.shards) + " at " + std::to_string(c.level));
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const RecoveryGroup& g : PlanRecoveryGroups(c.shards, c.level)) got.push_back({g.shards, g.recovery});
    EXPECT_EQ(got, c.groups);
  }
  for (uint8_t level : {1, 2, 10, 25, 49, 50})
    for (uint32_t n = 1; n < 1500; n += 7) {
      uint64_t total = 0;
      for (const RecoveryGroup& g : PlanRecoveryGroups(n, level)) {
        // Even one shard at level 1 gets a recovery shard; a group without any could rebuild
        // nothing.
        EXPECT_GE(g.recovery, 1u);
        // The cast matters for the message: a uint8_t would be streamed as a character.
        EXPECT_LE(g.shards + g.recovery, 255u) << n << " at " << int(level);
        total += g.shards;
      }
      // The groups together hold each shard once, none dropped at a split.
      EXPECT_EQ(total, n);
    }
}

// Builds a table whose parts agree: the groups 2+1 and 1+1 account for three shards and two
// recovery entries. With stretches of 512 bytes, 700 and 1024 bytes each need two values in the
// trailing list and an empty file needs none. A recovery entry is as long as the largest shard of
// its group, hence 1024 and 0.
RecoveryTable SampleTable() {
  RecoveryTable t;
  t.setId.fill(0xA5);
  t.stretchSize = 512;
  t.groups = {{2, 1}, {1, 1}};
  t.shards = {{ShardKind::IndexContainer, 0, 700, 1, {10, 11}}, {ShardKind::DataBlock, 0, 1024, 2, {12, 13}},
              {ShardKind::DataBlock, 7, 0, 3, {}}};
  t.recovery = {{ShardKind::DataBlock, 0, 1024, 4, {14, 15}}, {ShardKind::DataBlock, 1, 0, 5, {}}};
  return t;
}

TEST(RecoveryTableTest, RoundTripAndEveryDamagedByteRefused) {
  const RecoveryTable t = SampleTable();
  const Bytes encoded = t.Encode();
  ASSERT_EQ(encoded.size(), t.EncodedSize());
  auto back = RecoveryTable::Decode(encoded);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->Encode() == encoded);
  EXPECT_EQ(back->shards[2].number, 7u);
  // Shards are dealt to groups in order: group 0 takes shards 0 and 1, so shard 2 is the first of
  // group 1.
  EXPECT_EQ(back->GroupOfShard(2), 1u);
  EXPECT_EQ(back->GroupShardSize(0), 1024u);
  for (size_t i = 0; i < encoded.size(); ++i) {
    Bytes damaged = encoded;
    // Flips one bit at each offset in turn, the trailing checksum's own bytes included.
    damaged[i] ^= 0x10;
    EXPECT_FALSE(RecoveryTable::Decode(damaged)) << i;
  }
  EXPECT_FALSE(RecoveryTable::Decode(ByteSpan(encoded).first(encoded.size() - 1)));
  // Counts far beyond the bytes, with the checksum made to fit: refused before anything is made of them.
  Bytes hostile = encoded;
  StoreU32(&hostile[28], 1u << 24);
  // The last four bytes are the CRC of everything before them. It is renewed so that the refusal
  // must come from the length check and not from the checksum.
  StoreU32(&hostile[hostile.size() - 4], Crc32Compute(ByteSpan(hostile).first(hostile.size() - 4)));
  EXPECT_EQ(RecoveryTable::Decode(hostile).error().message(), "recovery table: length mismatch");
  // Shards that name the same file, or no index container: refused though the checksum holds.
  for (auto [at, value] : std::vector<std::pair<size_t, uint8_t>>{{kRecoveryTableFixedSize + 16 + 17 + 1, 7},
                                                                  {kRecoveryTableFixedSize + 16, 1}}) {
    // Behind the fixed part come 16 bytes of groups and then shard entries of 17 bytes that begin
    // with the kind. The first edit turns the number of the second shard from 0 into 7, which the
    // third shard already has; the second edit changes the kind of the first shard.
    Bytes named = encoded;
    named[at] = value;
    StoreU32(&named[named.size() - 4], Crc32Compute(ByteSpan(named).first(named.size() - 4)));
    EXPECT_FALSE(RecoveryTable::Decode(named)) << at;
  }
  RecoveryHead head{t.setId, 3};
  auto h = RecoveryHead::Decode(head.Encode());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->fileNumber, 3u);
  // The two bytes after the version are zeros; a head with others is not taken (its checksum holding).
  auto flagged = head.Encode();
  flagged[6] = 0x6e;
  // The head keeps its CRC at offset 44, over the 44 bytes before it.
  StoreU32(&flagged[44], Crc32Compute(ByteSpan(flagged.data(), 44)));
  EXPECT_EQ(RecoveryHead::Decode(flagged).error().message(), "unknown recovery file flags");
}

class RecoverySetTest : public test::ScratchTest {
 protected:
  // An index container and three data-block files of different sizes (one empty), with recovery files at `level`.
  void Make(uint8_t level, const std::string& name = "s.qarc") {
    base_ = path(name);
    WriteFile(base_, RandomBytes(70'000, 1));
    WriteFile(base_ + "0", RandomBytes(300'000, 2));
    WriteFile(base_ + "1", RandomBytes(131'073, 3));
    WriteFile(base_ + "2", "");
    std::vector<SetFile> files = {{ShardKind::IndexContainer, 0, base_}};
    for (uint32_t b = 0; b < 3; ++b) files.push_back({ShardKind::DataBlock, b, base_ + std::to_string(b)});
    uint32_t count = 0;
    // The plan is asked first because one file has to be created per recovery shard before
    // anything is written.
    for (const RecoveryGroup& g : PlanRecoveryGroups(4, level)) count += g.recovery;
    std::vector<fs::File> outs;
    std::vector<fs::File*> ptrs;
    for (uint32_t i = 0; i < count; ++i) {
      auto made = fs::File::CreateNew(RecoveryFilePath(base_, i), 0644);
      ASSERT_TRUE(made) << made.error().message();
      outs.push_back(std::move(*made));
    }
    // Pointers are taken only once `outs` is complete, since a growing vector moves its elements
    // and would leave earlier pointers dangling.
    for (fs::File& f : outs) ptrs.push_back(&f);
    std::array<uint8_t, 16> id{};
    // The level doubles as the set id, so sets made at different levels in one test count as
    // different sets.
    id[0] = level;
    ASSERT_TRUE(WriteRecoveryFiles(files, level, id, ptrs));
    // The order must match the members of a check: set files first, then recovery files. Contents
    // are appended, so a second Make in the same test adds to the first.
    for (const SetFile& f : files) pristine_.push_back(ReadFileText(f.path));
    for (uint32_t i = 0; i < count; ++i) pristine_.push_back(ReadFileText(RecoveryFilePath(base_, i)));
  }

  RecoveryCheck Check() {
    // Two layers are tested: `c` is false on an error, `*c` is false when no recovery set was
    // found. EXPECT is used because a fatal assertion cannot leave a function that returns a
    // value.
    auto c = CheckRecoverySet(base_);
    EXPECT_TRUE(c && *c);
    return c && *c ? **c : RecoveryCheck{};
  }

  // Every member rebuilt into a copy, which must equal the pristine file.
  void ExpectRebuilt(const RecoveryCheck& c) {
    // Rebuilding into copies leaves the damaged set as it is while it is being read.
    std::vector<fs::File> copies;
    for (size_t m = 0; m < c.members.size(); ++m)
      copies.push_back(*fs::File::CreateNew(path("copy" + std::to_string(m)), 0644));
    ASSERT_TRUE(RebuildMembers(c, [&](size_t m) { return &copies[m]; }));
    for (size_t m = 0; m < c.members.size(); ++m)
      EXPECT_TRUE(ReadFileText(path("copy" + std::to_string(m))) == pristine_[m]) << c.members[m].path;
  }

  std::string base_;
  std::vector<std::string> pristine_;
};

// XOR with a non-zero value changes every byte it touches, and a range past the end is clipped.
// The same burst applied twice would restore the file.
void Burst(const std::string& file, size_t at, size_t n) {
  std::string s = ReadFileText(file);
  for (size_t i = at; i < at + n && i < s.size(); ++i) s[i] ^= 0x5A;
  WriteFile(file, s);
}

TEST_F(RecoverySetTest, DamageIsLocatedAndRebuilt) {
  Make(40);  // 4 files, 3 recovery files
  RecoveryCheck intact = Check();
  ASSERT_EQ(intact.table.recovery.size(), 3u);
  EXPECT_TRUE(intact.Intact());
  ASSERT_TRUE(fs::RemoveFile(base_ + "0"));
  Burst(base_ + "1", 65'000, 2'000);  // across a stretch boundary: two stretches
  // With this, three of the seven members are hurt, as many as three recovery files can make up
  // for.
  Burst(RecoveryFilePath(base_, 2), 10, 1);  // its head
  RecoveryCheck c = Check();
  std::vector<std::string> states;
  for (const MemberHealth& m : c.members) states.push_back(MemberStateText(m));
  EXPECT_EQ(states, (std::vector<std::string>{"intact", "missing", "damaged (2 stretches)", "intact", "intact",
                                              "intact", "damaged (its head or table)"}));
  EXPECT_TRUE(c.Repairable()) << c.obstacle;
  ExpectRebuilt(c);
}

TEST_F(RecoverySetTest, TooMuchDamageIsNamedAndNothingIsRebuilt) {
  Make(30);  // 4 files, 2 recovery files
  ASSERT_TRUE(fs::RemoveFile(base_));
  Burst(base_ + "0", 5, 1);
  // Cut to 1000 bytes, this file also counts as lost in the first 4096 bytes. Together with the
  // missing container and the changed byte 5 that makes three losses against two recovery files.
  WriteFile(base_ + "1", ReadFileText(base_ + "1").substr(0, 1000));
  RecoveryCheck c = Check();
  EXPECT_EQ(MemberStateText(c.members[2]), "wrong size (1000 of 131073 bytes)");
  EXPECT_EQ(c.obstacle, "3 damaged or missing files share bytes 0-4095; the recovery files rebuild at most 2");
  fs::File copy = *fs::File::CreateNew(path("copy"), 0644);
  EXPECT_FALSE(RebuildMembers(c, [&](size_t m) { return m == 0 ? &copy : nullptr; }));
}

TEST_F(RecoverySetTest, ARecoveryFileOfAnotherSetIsIgnored) {
  Make(40);
  const std::string ours = base_;
  Make(41, "other.qarc");  // another set id, the same layout
  WriteFile(RecoveryFilePath(ours, 1), ReadFileText(RecoveryFilePath(base_, 1)));
  base_ = ours;
  // Keeps the first seven contents, the 4 files and 3 recovery files of the first set, and drops
  // those the second Make appended.
  pristine_.erase(pristine_.begin() + 7, pristine_.end());
  RecoveryCheck c = Check();
  EXPECT_EQ(c.warnings, std::vector<std::string>{"Warning: " + RecoveryFilePath(ours, 1) +
                                                 " belongs to another set; ignored."});
  // Member 5 is the second recovery file, behind the four set files. It counts as lost, and the
  // rebuild below must bring back its original content.
  EXPECT_EQ(c.members[5].state, MemberState::Foreign);
  EXPECT_TRUE(c.Repairable());
  ExpectRebuilt(c);
}

TEST_F(RecoverySetTest, NoRecoveryFilesNoCheck) {
  WriteFile(path("s.qarc"), "x");
  auto c = CheckRecoverySet(path("s.qarc"));
  ASSERT_TRUE(c);
  // Finding no recovery files is a success with an empty result, not an error.
  EXPECT_FALSE(*c);
  WriteFile(RecoveryFilePath(path("s.qarc"), 0), std::string(200, 'q'));  // no sound table: not a recovery file
  c = CheckRecoverySet(path("s.qarc"));
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
}

}  // namespace
}  // namespace qarc
