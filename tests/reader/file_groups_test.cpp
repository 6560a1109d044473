#include "reader/file_groups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qarc {
namespace {

// A record named by its group ("a", "b", ...) and chunk number; `id` puts the key in ChunkGroupId (16 bytes)
// instead of UUID, `otherId` adds a ChunkGroupId of another length, which is not a key.
struct Rec {
  char group;
  uint32_t chunk;
  bool id = false;
  bool otherId = false;
};

Bytes key(char group) { return Bytes(16, uint8_t(group)); }

std::vector<FileEntry> records(const std::vector<Rec>& recs) {
  std::vector<FileEntry> entries;
  for (const Rec& r : recs) {
    const size_t index = entries.size();
    FileEntry& e = entries.emplace_back();
    std::string path(1, r.group);
    path += std::to_string(r.chunk);
    path += '#';
    path += std::to_string(index);
    e.Path = path;
    e.ChunkIndex = r.chunk;
    if (r.id) {
      e.ChunkGroupId = key(r.group);
      e.UUID = key(char('A' + index));  // a UUID of its own, not the key
    } else {
      e.UUID = key(r.group);
      if (r.otherId) e.ChunkGroupId = Bytes(15, 0xEE);
    }
  }
  return entries;
}

// Each group as the paths of its records, joined by spaces.
std::vector<std::string> shown(const std::vector<ChunkGroup>& groups) {
  std::vector<std::string> out;
  for (const ChunkGroup& g : groups) {
    std::string s;
    for (const FileEntry* e : g) {
      if (!s.empty()) s += ' ';
      s += e->Path.str();
    }
    out.push_back(s);
  }
  return out;
}

TEST(GroupEntriesTest, GathersByKeyInOrderOfFirstRecordAndSortsByChunk) {
  struct Case {
    const char* name;
    std::vector<Rec> recs;
    std::vector<std::string> groups;
  };
  const std::vector<Case> cases{
      {"empty", {}, {}},
      {"one record per file", {{'a', 0}, {'b', 0}, {'c', 0}}, {"a0#0", "b0#1", "c0#2"}},
      {"chunks in a row", {{'a', 0}, {'a', 1}, {'b', 0}}, {"a0#0 a1#1", "b0#2"}},
      {"chunks out of order", {{'a', 2}, {'a', 0}, {'a', 1}}, {"a0#1 a1#2 a2#0"}},
      {"groups interleaved", {{'a', 0}, {'b', 0}, {'a', 1}, {'c', 0}, {'b', 1}},
       {"a0#0 a1#2", "b0#1 b1#4", "c0#3"}},
      {"equal chunk numbers keep index order", {{'a', 1}, {'a', 0}, {'a', 1}}, {"a0#1 a1#0 a1#2"}},
      {"many chunks", {{'a', 4}, {'a', 3}, {'b', 0}, {'a', 2}, {'a', 1}, {'a', 0}},
       {"a0#5 a1#4 a2#3 a3#1 a4#0", "b0#2"}},
      {"the group id is the key when it has 16 bytes", {{'a', 0, true}, {'a', 1, true}, {'A', 0}},
       {"a0#0 a1#1", "A0#2"}},
      {"a group id of another length is not", {{'a', 0, false, true}, {'a', 1}}, {"a0#0 a1#1"}},
  };
  for (const Case& c : cases) {
    const std::vector<FileEntry> entries = records(c.recs);
    EXPECT_EQ(shown(GroupEntries(entries)), c.groups) << c.name;
  }
}

TEST(GroupEntriesTest, ManyFilesWithSharedKeyPrefixes) {
  // Keys that differ in one byte only, a tenth of them split in two chunks far apart.
  std::vector<FileEntry> entries(20000);
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t file = i < 18000 ? i : (i - 18000) * 9;
    entries[i].UUID = Bytes(16, 7);
    entries[i].UUID[15] = uint8_t(file);
    entries[i].UUID[14] = uint8_t(file >> 8);
    entries[i].ChunkIndex = i < 18000 ? 0 : 1;
  }
  const std::vector<ChunkGroup> groups = GroupEntries(entries);
  ASSERT_EQ(groups.size(), 18000u);
  for (size_t g = 0; g < groups.size(); ++g) {
    ASSERT_EQ(groups[g].front(), &entries[g]);
    ASSERT_EQ(groups[g].size(), g % 9 == 0 && g / 9 < 2000 ? 2u : 1u) << g;
    if (groups[g].size() == 2) {
      EXPECT_EQ(groups[g][1], &entries[18000 + g / 9]);
    }
  }
}

TEST(ChunkGroupTest, CopiesMovesAndGrowsInBothForms) {
  FileEntry e[4];
  ChunkGroup one{&e[0]};
  ChunkGroup four{&e[0], &e[1], &e[2], &e[3]};
  ChunkGroup copyOne = one, copyFour = four;
  EXPECT_EQ(copyOne, one);
  EXPECT_EQ(copyFour, four);
  EXPECT_NE(copyFour.begin(), four.begin());  // its own storage
  ChunkGroup moved = std::move(copyFour);
  EXPECT_EQ(moved, four);
  EXPECT_TRUE(copyFour.empty());
  copyFour.push_back(&e[3]);
  EXPECT_EQ(copyFour.front(), &e[3]);
  moved = one;
  EXPECT_EQ(moved, one);
  moved = moved;
  EXPECT_EQ(moved.size(), 1u);
  one = std::move(four);
  EXPECT_EQ(one.size(), 4u);
  EXPECT_EQ(one.back(), &e[3]);
}

}  // namespace
}  // namespace qarc
