// BlockSource: every kind of data block yields each chunk's stored bytes, in memory or streamed, loaded once while
// planned groups need it, decoded no further than they reach, and bounded before anything is read.
#include "reader/block_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "format/header.h"
#include "reader/archive_builder.h"
#include "reader/file_groups.h"
#include "reader/index_reader.h"
#include "test_util.h"

namespace qarc::craft {
namespace {

// Compressible text and incompressible bytes, each larger than the small spill threshold below.
const std::string kText = [] {
  std::string s;
  for (uint32_t i = 0; i < 200000; ++i) s += char('a' + (i * 7919u % 26u));
  return s;
}();
const std::string kNoise = [] {
  Bytes b = test::RandomBytes(150000, 5);
  return std::string(b.begin(), b.end());
}();

class BlockSourceTest : public test::ScratchTest {
 protected:
  std::string write(const std::string& name, const Bytes& bytes) {
    test::WriteFile(path(name), bytes);
    return path(name);
  }
  OpenedIndex open(const std::string& archive, const std::string& password = "") {
    auto index = openFileIndex(archive, password);
    EXPECT_TRUE(index) << index.error().message();
    return index ? std::move(*index) : OpenedIndex{};
  }
  // The chunk's bytes read through the source in two pieces.
  static Result<std::string> chunkText(BlockSource& blocks, const FileEntry& chunk) {
    auto ref = blocks.Chunk(chunk);
    if (!ref) return Fail(ref.error());
    if (ref->size == 0) return std::string();  // no block to read from
    std::string text(size_t(ref->size), '\0');
    MutableByteSpan out(reinterpret_cast<uint8_t*>(text.data()), text.size());
    const size_t half = text.size() / 2;
    if (auto s = blocks.Read(*ref, 0, out.first(half)); !s) return Fail(s.error());
    if (auto s = blocks.Read(*ref, half, out.subspan(half)); !s) return Fail(s.error());
    return text;
  }
};

// Per-file frames read where they lie, a global block decompressed, sealed blocks opened: in memory, and through
// the scratch file when the spill threshold is small.
TEST_F(BlockSourceTest, EveryKindOfBlockYieldsTheStoredBytesOfEachChunk) {
  struct Case {
    const char* name;
    bool global;
    const char* password;
  } cases[] = {{"per-file", false, ""}, {"global", true, ""}, {"sealed per-file", false, "pw"},
               {"sealed global", true, "pw"}};
  for (const Case& c : cases) {
    for (uint64_t threshold : {kDefaultSpillThreshold, uint64_t(64) << 10}) {
      SCOPED_TRACE(std::string(c.name) + (threshold != kDefaultSpillThreshold ? ", streamed" : ", in memory"));
      ArchiveBuilder b;
      b.global = c.global;
      b.password = c.password;
      b.AddFile("text", kText);
      b.AddFile("empty", "");
      b.AddFile("noise", kNoise);
      const Bytes stored = b.stored;
      OpenedIndex index = open(write("a.qarc", b.Container()), c.password);
      std::vector<ChunkGroup> groups = GroupEntries(index.entries);
      {
        BlockSource blocks(path("a.qarc"), index.header, index.readKey, dir_, threshold);
        blocks.Plan(groups);
        for (const ChunkGroup& group : groups) {
          const FileEntry& chunk = *group.front();
          auto text = chunkText(blocks, chunk);
          ASSERT_TRUE(text) << text.error().message();
          EXPECT_EQ(*text, std::string(stored.begin() + chunk.DataOffset,
                                       stored.begin() + chunk.DataOffset + chunk.DataSize));
          blocks.Release(group);
        }
#ifndef _WIN32
        EXPECT_FALSE(test::HasTemporaryFile(dir_));  // the scratch file is unlinked at once
#endif
      }
      // On Windows a scratch file is deleted when it is closed: gone once the source is.
      EXPECT_FALSE(test::HasTemporaryFile(dir_));
    }
  }
}

// A block is loaded once and kept while a planned group still needs it: with the archive gone, a later group of the
// same block still reads it; once every group has released it, it is gone too.
TEST_F(BlockSourceTest, ABlockIsKeptUntilItsLastGroupIsReleased) {
  ArchiveBuilder b;
  b.global = true;
  b.AddFile("one", "first file");
  b.AddFile("two", "second file");
  OpenedIndex index = open(write("g.qarc", b.Container()));
  std::vector<ChunkGroup> groups = GroupEntries(index.entries);
  BlockSource blocks(path("g.qarc"), index.header, index.readKey, dir_, kDefaultSpillThreshold);
  blocks.Plan(groups);
  ASSERT_EQ(chunkText(blocks, *groups[0].front()).value_or("?"), "first file");
  blocks.Release(groups[0]);
  std::filesystem::remove(path("g.qarc"));
  EXPECT_EQ(chunkText(blocks, *groups[1].front()).value_or("?"), "second file");
  blocks.Release(groups[1]);
  EXPECT_FALSE(chunkText(blocks, *groups[1].front()));
}

// Decoded as far as the planned chunks reach: a selection that ends before the frame's damaged checksum never
// meets it; a plan that reaches the end gets the block with its damage, the bytes before it still there.
TEST_F(BlockSourceTest, AGlobalBlockIsDecodedOnlyAsFarAsThePlanReaches) {
  ArchiveBuilder b;
  b.global = true;
  b.AddFile("first", "hello");
  b.AddFile("rest", kText);
  Bytes bytes = b.Container();
  bytes[bytes.size() - FooterSize - 1] ^= 1;  // the frame's checksum
  OpenedIndex index = open(write("g.qarc", bytes));
  std::vector<ChunkGroup> groups = GroupEntries(index.entries);

  BlockSource first(path("g.qarc"), index.header, index.readKey, dir_, kDefaultSpillThreshold);
  EXPECT_EQ(first.NeededBytes(0), UINT64_MAX);  // unplanned: all of it
  first.Plan({groups[0]});
  EXPECT_EQ(first.NeededBytes(0), 5u);
  auto ref = first.Chunk(*groups[0].front());
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_TRUE(ref->block->gaps.empty());

  BlockSource all(path("g.qarc"), index.header, index.readKey, dir_, kDefaultSpillThreshold);
  all.Plan(groups);
  ref = all.Chunk(*groups[0].front());
  ASSERT_TRUE(ref) << ref.error().message();
  ASSERT_EQ(ref->block->gaps.size(), 1u);
  EXPECT_EQ(ref->block->gaps[0].error.message(), "CRC check failed");
  ASSERT_TRUE(ref->block->UnverifiedIn(0, 5));
  ref = all.Chunk(*groups[1].front());  // reaches the last bytes, which the decoder never gave
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().message(), "CRC check failed");
}

// A global block too large for memory keeps only the planned ranges in the scratch file: the planned chunks on
// either side of an unplanned one read back, the unplanned one is refused instead of read from bytes never stored.
TEST_F(BlockSourceTest, AStreamedGlobalBlockKeepsOnlyThePlannedRanges) {
  for (const char* password : {"", "pw"}) {
    SCOPED_TRACE(*password ? "sealed" : "plain");
    ArchiveBuilder b;
    b.global = true;
    b.password = password;
    b.AddFile("text", kText);
    b.AddFile("noise", kNoise);
    b.AddFile("more", kText.substr(1000));
    const Bytes stored = b.stored;
    OpenedIndex index = open(write("g.qarc", b.Container()), password);
    std::vector<ChunkGroup> groups = GroupEntries(index.entries);
    BlockSource blocks(path("g.qarc"), index.header, index.readKey, dir_, uint64_t(64) << 10);
    blocks.Plan({groups[0], groups[2]});
    blocks.SetPlainLengths(index.entries);
    for (size_t g : {2, 0}) {
      const FileEntry& chunk = *groups[g].front();
      auto text = chunkText(blocks, chunk);
      ASSERT_TRUE(text) << text.error().message();
      EXPECT_TRUE(*text == std::string(stored.begin() + chunk.DataOffset,
                                       stored.begin() + chunk.DataOffset + chunk.DataSize));
    }
    auto unplanned = blocks.Chunk(*groups[1].front());
    ASSERT_FALSE(unplanned);
    EXPECT_EQ(unplanned.error().message(), "chunk outside the planned ranges of its block");
  }
}

// A large sealed block is read where it lies, through the chunks of a per-file block and the one pass over a global
// one: nothing goes to a scratch file (the scratch directory does not exist, so any would fail), the tag is checked
// before a byte is handed out, and bytes changed on disk after that check are refused when they are read.
TEST_F(BlockSourceTest, ALargeSealedBlockIsReadWhereItLies) {
  const uint64_t small = uint64_t(64) << 10;
  for (bool global : {false, true}) {
    SCOPED_TRACE(global ? "global" : "per-file");
    ArchiveBuilder b;
    b.global = global;
    b.password = "pw";
    b.AddFile("noise", kNoise);
    b.AddFile("text", kText);
    const Bytes stored = b.stored;
    const Bytes bytes = b.Container();
    OpenedIndex index = open(write("s.qarc", bytes), "pw");
    const uint64_t dataAt = index.header.FileIndexOffset + index.header.FileIndexLength;
    // The global block's plain bytes from `reader`, to its end.
    auto pullAll = [](FramedBlockReader& reader) -> Result<std::string> {
      std::string all;
      Bytes piece(1000);
      for (;;) {
        auto got = reader.Read(piece);
        if (!got) return Fail(got.error());
        if (got->gap) return Fail(got->gap->error);
        if (got->bytes == 0) return all;
        all.append(piece.begin(), piece.begin() + got->bytes);
      }
    };
    // Everything the block holds, as the run reads it: a chunk of each file, or the global block's plain bytes.
    auto readAll = [&](BlockSource& blocks) -> Result<std::string> {
      if (global) {
        auto reader = blocks.GlobalBlockReader();
        if (!reader) return Fail(reader.error());
        return pullAll(*reader);
      }
      std::string all;
      for (const FileEntry& chunk : index.entries) {
        auto text = chunkText(blocks, chunk);
        if (!text) return text;
        all += *text;
      }
      return all;
    };
    const std::string plain(stored.begin(), stored.end());
    {
      BlockSource blocks(path("s.qarc"), index.header, index.readKey, path("no-such-dir"), small);
      blocks.SetPlainLengths(index.entries);
      auto all = readAll(blocks);
      ASSERT_TRUE(all) << all.error().message();
      EXPECT_TRUE(*all == plain);
    }
    {  // the tag: refused as before
      Bytes damaged = bytes;
      damaged[dataAt + AESNonceSize] ^= 1;
      write("s.qarc", damaged);
      BlockSource blocks(path("s.qarc"), index.header, index.readKey, path("no-such-dir"), small);
      blocks.SetPlainLengths(index.entries);
      auto all = readAll(blocks);
      ASSERT_FALSE(all);
      EXPECT_EQ(all.error().message(), "decryption failed: the password may be incorrect or the data corrupted");
    }
    {  // changed in place once the first chunk (or the first piece) was handed out
      write("s.qarc", bytes);
      BlockSource blocks(path("s.qarc"), index.header, index.readKey, path("no-such-dir"), small);
      blocks.SetPlainLengths(index.entries);
      std::optional<FramedBlockReader> reader;
      std::optional<ChunkRef> ref;
      if (global) {
        auto r = blocks.GlobalBlockReader();
        ASSERT_TRUE(r) << r.error().message();
        reader.emplace(std::move(*r));
      } else {
        auto r = blocks.Chunk(index.entries[1]);
        ASSERT_TRUE(r) << r.error().message();
        ref = *r;
      }
      {
        std::fstream f(path("s.qarc"), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(bytes.size() - FooterSize - 100));
        f.put(char(bytes[bytes.size() - FooterSize - 100] ^ 1));
      }
      Status read;
      if (global) {
        auto all = pullAll(*reader);
        if (!all) read = Fail(all.error());
      } else {
        Bytes piece(size_t(ref->size));
        read = blocks.Read(*ref, 0, piece);
      }
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), "sealed data changed while it was read");
    }
  }
}

// Bounds are checked before anything is read; an empty chunk needs no block at all.
TEST_F(BlockSourceTest, ChunksAreBoundedAndEmptyOnesLoadNothing) {
  ArchiveBuilder b;
  b.AddFile("f", "contents");
  OpenedIndex index = open(write("a.qarc", b.Container()));
  const uint64_t size = index.entries[0].DataSize;
  BlockSource blocks(path("a.qarc"), index.header, index.readKey, dir_, kDefaultSpillThreshold);
  FileEntry past = index.entries[0];
  past.DataOffset = 1;
  auto ref = blocks.Chunk(past);
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().message(), "chunk range out of bounds: offset 1, size " + std::to_string(size) +
                                       ", block of " + std::to_string(size) + " bytes");
  EXPECT_EQ(ref.error().message(), chunkRangeError(past, size).message());
  EXPECT_EQ(ref.error().kind(), ErrorKind::Corrupt);

  std::filesystem::remove(path("a.qarc"));
  FileEntry empty = index.entries[0];
  empty.DataSize = 0;
  ref = blocks.Chunk(empty);
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(ref->size, 0u);
  EXPECT_FALSE(ref->block);

  struct Range {
    uint64_t offset, size, block;
    bool within;
  } ranges[] = {{0, 0, 0, true},         {0, 8, 8, true},          {8, 0, 8, true},
                {1, 8, 8, false},        {9, 0, 8, false},         {UINT64_MAX, 2, 8, false},
                {2, UINT64_MAX, 8, false}, {UINT64_MAX, 0, UINT64_MAX, true}};
  for (const Range& r : ranges)
    EXPECT_EQ(rangeWithin(r.offset, r.size, r.block), r.within) << r.offset << " + " << r.size << " in " << r.block;
}

// A split set's blocks are separate files: one that is missing fails its chunks with the path it was looked for at.
TEST_F(BlockSourceTest, AMissingDataBlockFileIsNamed) {
  ArchiveBuilder b;
  b.global = true;
  b.AddFile("a", "aaaa");
  b.AddFile("b", "bbbb");  // two bytes in block 0, two in block 1
  SplitSet set = b.Split(6);
  write("s.qarc", set.indexContainer);
  for (size_t i = 0; i < set.blocks.size(); ++i) write("s.qarc" + std::to_string(i), set.blocks[i]);
  ASSERT_EQ(set.blocks.size(), 2u);
  OpenedIndex index = open(path("s.qarc"));
  ASSERT_EQ(index.entries.size(), 3u);
  std::filesystem::remove(DataBlockPath(path("s.qarc"), 1));
  BlockSource blocks(path("s.qarc"), index.header, index.readKey, dir_, kDefaultSpillThreshold);
  blocks.Plan(GroupEntries(index.entries));
  for (const FileEntry& chunk : index.entries) {
    SCOPED_TRACE(chunk.Path + " in block " + std::to_string(chunk.BlockFileIndex));
    auto text = chunkText(blocks, chunk);
    if (chunk.BlockFileIndex == 0) {
      EXPECT_EQ(text.value_or("?"), chunk.Path == "a" ? "aaaa" : "bb");
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().message(), "data block not found: " + DataBlockPath(path("s.qarc"), 1));
      EXPECT_EQ(text.error().kind(), ErrorKind::NotFound);
    }
  }
}

}  // namespace
}  // namespace qarc::craft
