// Which indexes the global blocks' one pass can read: chunks in the order of the files, block after block.
#include "reader/extract_plan.h"

#include <gtest/gtest.h>

#include <vector>

#include "format/header.h"

namespace qarc {
namespace {

// Where one chunk lies: size bytes from offset within the numbered block. The test copies these
// into a FileEntry.
struct Chunk {
  uint32_t block;
  uint64_t offset, size;
};

TEST(ExtractPlanTest, OnePassTakesChunksInOrderBlockAfterBlock) {
  using Files = std::vector<std::vector<Chunk>>;  // each file's chunks in chunk order
  // Gaps are fine: the first case skips from byte 10 to 20. Two chunks of one file in a single
  // container are not, even when they adjoin. Empty chunks don't count towards the order, so block
  // 7 may come before block 1. In the last case 1 + UINT64_MAX wraps to 0, so the end can't be
  // trusted to lie after the start.
  struct Case {
    const char* name;
    bool split;
    Files files;
    bool onePass;
  } cases[] = {
      {"files one after another", false, {{{0, 0, 5}}, {{0, 5, 5}}, {{0, 20, 1}}}, true},
      {"a file before the one ahead of it", false, {{{0, 5, 5}}, {{0, 0, 5}}}, false},
      {"a file of two chunks in one container", false, {{{0, 0, 5}, {0, 5, 5}}}, false},
      {"chunks across data-block files", true, {{{0, 0, 8}, {1, 0, 3}}, {{1, 3, 5}, {2, 0, 8}}}, true},
      {"an empty chunk anywhere", true, {{{0, 0, 8}}, {{7, 0, 0}}, {{1, 0, 8}}}, true},
      {"a chunk back in an earlier file", true, {{{1, 0, 8}}, {{0, 0, 8}}}, false},
      {"a file's chunks out of block order", true, {{{1, 0, 8}, {0, 0, 8}}}, false},
      {"a chunk that wraps past 2^64", true, {{{0, 1, UINT64_MAX}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MainHeader header;
    header.GlobalCompression = 1;
    // Zero stands for a split set here; 1000 lies beyond every chunk of the single-container
    // cases.
    header.FECDataOffset = c.split ? 0 : 1000;
    std::vector<FileEntry> entries;
    // The groups keep pointers into this vector, so it must not reallocate while being filled. The
    // largest case has four chunks; one with more than 16 needs a larger reserve.
    entries.reserve(16);
    std::vector<ChunkGroup> groups;
    for (const auto& file : c.files) {
      ChunkGroup& group = groups.emplace_back();
      for (const Chunk& k : file) {
        FileEntry& e = entries.emplace_back();
        e.BlockFileIndex = k.block;
        e.DataOffset = k.offset;
        e.DataSize = k.size;
        group.push_back(&e);
      }
    }
    const OverlapErrors noOverlaps(groups.size());
    EXPECT_EQ(ReadsGlobalBlockInOnePass(header, groups, noOverlaps), c.onePass);
    header.GlobalCompression = 0;
    EXPECT_FALSE(ReadsGlobalBlockInOnePass(header, groups, noOverlaps));  // per-file blocks are read by chunk
  }
}

}  // namespace
}  // namespace qarc
