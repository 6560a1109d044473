#include "writer/split_writer.h"

#include <random>

#include "format/crc32.h"
#include "protect/fec.h"
#include "protect/fec_repair.h"
#include "protect/fec_stream.h"
#include "writer/create.h"
#include "writer/keys.h"
#include "writer/write_at.h"
#include "writer_test_util.h"

namespace qarc {
namespace {

using testing::B;
using testing::OpenContainer;
using testing::WriterTest;

// Entries whose stored sizes are `sizes`, back to back, each with its own UUID and checksum.
std::vector<FileEntry> Entries(std::initializer_list<uint64_t> sizes) {
  std::vector<FileEntry> out;
  uint64_t offset = 0;
  uint8_t n = 0;
  for (uint64_t size : sizes) {
    FileEntry e;
    e.Path = "file" + std::to_string(n);
    e.Type = "file";
    // The increment comes after the path is built, so "file0" gets UUID bytes of 1 and checksum
    // 1001. No UUID is all zero and no two entries share one.
    e.UUID = Bytes(16, ++n);
    e.Checksum = 1000u + n;
    e.UncompressedSize = size;
    e.DataOffset = offset;
    e.DataSize = size;
    // The writer only carries this value through to the chunk records; WorkedExample stores
    // counting bytes, not zstd frames, and finds them unchanged in the blocks.
    e.Compression = 1;
    offset += size;
    out.push_back(e);
  }
  return out;
}

Bytes Counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i);
  return b;
}

Config Split(int64_t size) {
  Config c;
  // The size is in bytes, though the progress line shows it in whole MB: a split of 10 is printed
  // as 0 MB.
  c.SplitSize = size;
  return c;
}

class SplitWriterTest : public WriterTest {};

TEST_F(SplitWriterTest, WorkedExample) {
  auto entries = Entries({25, 0, 7});
  Bytes data = Counting(32);
  std::ostringstream out;
  const std::string base = P("set.qarc");
  ASSERT_TRUE(writeSplitAt(base, entries, data, Split(10), KeyMaterial{}, out, env_));
  EXPECT_EQ(out.str(), "\nSplitting data into blocks of max 0 MB...\n"
                       "Writing block: set.qarc0 (10 bytes)\n"
                       "Writing block: set.qarc1 (10 bytes)\n"
                       "Writing block: set.qarc2 (10 bytes)\n"
                       "Writing block: set.qarc3 (2 bytes)\n"
                       "\nIndex file '" + base + "' and 4 data block(s) created successfully.\n");
  for (int b = 0; b < 4; ++b) {
    // The last block is short: 32 bytes in tens leave bytes 30 and 31 for block 3.
    Bytes want(data.begin() + 10 * b, data.begin() + std::min(32, 10 * b + 10));
    EXPECT_EQ(Read(base + std::to_string(b)), want) << b;
#ifndef _WIN32  // files are 0666 or 0444 there
    EXPECT_EQ(fs::Stat(base + std::to_string(b))->mode, 0644 & ~fs::Umask());
#endif
  }
  auto c = OpenContainer(base);
  struct Row { size_t file; uint32_t chunk, block; uint64_t offset, size; uint32_t total; };
  // The 25 bytes of file 0 fill blocks 0 and 1 and 5 bytes of block 2. The empty file still gets
  // one record, at offset 5 where block 2 stands. File 2 puts 5 of its 7 bytes into the rest of
  // block 2 and the other 2 at the start of block 3.
  const Row rows[] = {{0, 0, 0, 0, 10, 3}, {0, 1, 1, 0, 10, 3}, {0, 2, 2, 0, 5, 3},
                      {1, 0, 2, 5, 0, 1},  {2, 0, 2, 5, 5, 2},  {2, 1, 3, 0, 2, 2}};
  ASSERT_EQ(c.entries.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    const FileEntry& e = c.entries[i];
    const FileEntry& file = entries[rows[i].file];
    EXPECT_EQ(e.ChunkIndex, rows[i].chunk) << i;
    EXPECT_EQ(e.BlockFileIndex, rows[i].block) << i;
    EXPECT_EQ(e.DataOffset, rows[i].offset) << i;
    EXPECT_EQ(e.DataSize, rows[i].size) << i;
    EXPECT_EQ(e.TotalChunks, rows[i].total) << i;
    // Everything else is the file's.
    EXPECT_EQ(e.Path, file.Path);
    EXPECT_EQ(e.UUID, file.UUID);
    EXPECT_EQ(e.Checksum, file.Checksum);
    EXPECT_EQ(e.UncompressedSize, file.UncompressedSize);
    EXPECT_EQ(e.Compression, 1);
    ASSERT_EQ(e.ChunkGroupId.size(), 16u);
    // The high half of byte 6 is the version of a UUID; 4 marks a random one.
    EXPECT_EQ(e.ChunkGroupId[6] & 0xF0, 0x40);
    // Going back by the chunk number leads to the file's first record, for example from row 5,
    // chunk 1, to row 4; all chunks of one file share its group id.
    EXPECT_EQ(e.ChunkGroupId, c.entries[i - rows[i].chunk].ChunkGroupId);
  }
  EXPECT_NE(c.entries[0].ChunkGroupId, c.entries[3].ChunkGroupId);
  EXPECT_NE(c.entries[3].ChunkGroupId, c.entries[4].ChunkGroupId);

  // Index container: header, index, footer; no data block, no parity.
  const uint64_t I = c.header.FileIndexLength;
  EXPECT_EQ(c.header.FileIndexOffset, HeaderSize);
  // A split set's index container holds no data block, so the offset is 0 here; a single container
  // without parity still points past its data.
  EXPECT_EQ(c.header.FECDataOffset, 0u);
  EXPECT_EQ(c.header.FECDataLength, 0u);
  EXPECT_EQ(c.header.HeaderChecksum, Crc32Compute(ByteSpan(c.file).first(HeaderChecksumOffset)));
  EXPECT_EQ(c.footer.MetadataFECBlockOffset, HeaderSize + I);
  EXPECT_EQ(c.footer.MetadataFECBlockLength, 0u);
  EXPECT_EQ(c.footer.FooterChecksum, Crc32Compute(ByteSpan(c.file).last(FooterSize).first(32)));
  EXPECT_EQ(c.file.size(), HeaderSize + I + FooterSize);
  // The index container starts from 0666, unlike the blocks, which start from 0644.
  EXPECT_EQ(fs::Stat(base)->mode, 0666 & ~fs::Umask());
}

// One split run and its outcome. The reported count can exceed the number of files, because an
// empty entry may name a block that never receives a byte.
struct BlockCase {
  const char* name;
  std::vector<uint64_t> sizes;
  int64_t split;
  std::vector<uint64_t> blockSizes;  // files written
  int reported;                      // the count in the final message
};

TEST_F(SplitWriterTest, BlockCountsAndTheBlocksWritten) {
  // In "empty after a full block" the first entry fills block 0, so the empty one is placed in
  // block 1: two blocks are reported but one file is written. With no data at all the count is
  // still 1. The 2 GB split is 2147483648, one more than a signed 32-bit integer holds.
  const BlockCase cases[] = {
      {"smaller than a block", {3, 4}, 10, {7}, 1},
      {"exact multiple", {10, 5, 5}, 10, {10, 10}, 2},
      {"empty after a full block", {10, 0}, 10, {10}, 2},
      {"only empty entries", {0, 0}, 10, {}, 1},
      {"no entries", {}, 10, {}, 1},
      {"split of 2GB", {1}, int64_t(2) << 30, {1}, 1},
  };
  for (const BlockCase& bc : cases) {
    SCOPED_TRACE(bc.name);
    std::vector<FileEntry> entries;
    uint64_t total = 0;
    for (uint64_t s : bc.sizes) {
      FileEntry e;
      e.UUID = Bytes(16, uint8_t(entries.size()));
      e.DataOffset = total;
      e.DataSize = s;
      total += s;
      entries.push_back(e);
    }
    // The case's position in the array gives each run its own name, c0.qarc, c1.qarc and so on, so
    // blocks left by one case cannot satisfy or upset the checks of another.
    const std::string base = P(std::string("c") + std::to_string(&bc - cases) + ".qarc");
    std::ostringstream out;
    ASSERT_TRUE(writeSplitAt(base, entries, Counting(total), Split(bc.split), KeyMaterial{}, out, env_));
    std::string written;
    for (size_t b = 0; b < bc.blockSizes.size(); ++b) {
      written += "Writing block: " + fs::Base(base) + std::to_string(b) + " (" + std::to_string(bc.blockSizes[b]) +
                 " bytes)\n";
      EXPECT_EQ(Read(base + std::to_string(b)).size(), bc.blockSizes[b]);
    }
    EXPECT_EQ(out.str(), "\nSplitting data into blocks of max " + std::to_string(bc.split >> 20) + " MB...\n" +
                             written + "\nIndex file '" + base + "' and " + std::to_string(bc.reported) +
                             " data block(s) created successfully.\n");
    // The number after the last written block must have no file, even where the reported count
    // includes it.
    EXPECT_FALSE(fs::Stat(base + std::to_string(bc.blockSizes.size())));
    // No entry in these cases crosses a block boundary, so there is exactly one record per entry.
    EXPECT_EQ(OpenContainer(base).entries.size(), bc.sizes.size());
  }
}

TEST_F(SplitWriterTest, ChunkCountMatchesTheCuttingLoop) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 2000; ++round) {
    const int64_t split = int64_t(rng() % 20 + 1);
    std::vector<FileEntry> entries(rng() % 6);
    for (auto& e : entries) e.DataSize = rng() % 3 == 0 ? 0 : rng() % 50;
    // The loop as stated, one chunk at a time.
    uint64_t fill = 0, chunks = 0;
    for (auto& e : entries) {
      uint64_t done = 0;
      do {
        if (fill >= uint64_t(split)) fill = 0;
        uint64_t n = std::min(uint64_t(split) - fill, e.DataSize - done);
        fill += n;
        done += n;
        ++chunks;
      } while (done < e.DataSize);
    }
    EXPECT_EQ(countChunkRecords(RecordList::Of(entries), split, UINT64_MAX), chunks) << round;
  }
  EXPECT_EQ(countChunkRecords(RecordList::Of(std::vector<FileEntry>(3)), 10, 1), 2u);  // stops once past the bound
}

// More chunk records than readers applying the array limit to the index can read: the warning comes before any
// block is cut, and the set reads back whole (empty entries name a block but fill none).
TEST_F(SplitWriterTest, ChunkRecordsBeyondTheArrayLimitWarnFirst) {
  std::vector<FileEntry> empties(kCborMaxArrayElements + 1);
  std::ostringstream out;
  ASSERT_TRUE(writeSplitAt(P("big.qarc"), empties, Bytes{}, Split(10), KeyMaterial{}, out, env_));
  // Searching backwards from position 0 can only match at the very start, so this tests that the
  // output begins with the warning.
  EXPECT_EQ(out.str().rfind("Warning: 131073 entries: readers limited to 131072 records cannot read this archive\n"
                            "\nSplitting data into blocks",
                            0),
            0u)
      << out.str();
  EXPECT_EQ(OpenContainer(P("big.qarc")).entries.size(), kCborMaxArrayElements + 1);
}

TEST_F(SplitWriterTest, SealedGlobalBlocksAndMetadataParity) {
  // The 3500100 bytes fill three blocks of 1048576 and leave 354372 for a fourth. The first file
  // ends at 951424 in block 1, the second lies wholly in that block, and the third runs from block
  // 1 through block 3, which makes the six chunks counted below.
  auto entries = Entries({2000000, 100, 1500000});
  Bytes data(3500100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t((i * 7) % 13 + (i >> 12));
  Config config = Split(1 << 20);
  config.GlobalCompression = true;
  config.EncryptionMode = 1;
  config.ReadPassword = "pw";
  config.KDFIterations = 2;
  config.FECScheme = 1;
  config.FECLevel = 30;
  env_.random = test::SeededRandom(11);
  KeyMaterial keys = SetUpKeys(config, env_.random);
  std::ostringstream out;
  const std::string base = P("sealed.qarc");
  ASSERT_TRUE(writeSplitAt(base, entries, data, config, keys, out, env_));
  // The parity of the set's files is in recovery files beside it (the index container and 4 blocks at level 30:
  // 2), which no reader of the set opens; the line says what they rebuild.
  EXPECT_EQ(out.str().substr(0, 43), "\nSplitting data into blocks of max 1 MB...\n");
  EXPECT_NE(out.str().find("Recovery files: 2 (sealed.qarc.rec0 ... sealed.qarc.rec1), rebuilding any 2 damaged or "
                           "lost file(s) of the set.\n\nIndex file '" + base),
            std::string::npos) << out.str();
  EXPECT_TRUE(fs::Stat(base + ".rec1"));
  EXPECT_FALSE(fs::Stat(base + ".rec2"));
  SecretKey key = DeriveKey("pw", keys.readSalt, 2);
  for (int b = 0; b < 4; ++b) {
    // Each block is compressed and sealed by itself, so it opens without its neighbours, and its
    // plain content is the matching 1 MiB slice of the data.
    auto opened = DecryptAESGCM(Read(base + std::to_string(b)), key);
    ASSERT_TRUE(opened) << b;
    auto plain = ZstdDecompress(*opened);
    ASSERT_TRUE(plain) << b;
    size_t start = size_t(b) << 20;
    EXPECT_EQ(*plain, Bytes(data.begin() + start, data.begin() + std::min(data.size(), start + (1 << 20))));
  }
  EXPECT_FALSE(fs::Stat(base + "4"));
  auto c = OpenContainer(base, &key);
  EXPECT_EQ(c.entries.size(), 6u);  // 2 + 1 + 3 chunks
  EXPECT_EQ(c.header.FECDataOffset, 0u);
  EXPECT_EQ(c.header.FECDataLength, 0u);
  EXPECT_EQ(c.header.FECLevel, 30);
  // The metadata parity covers the header image and the sealed index block, at level 2 × 30 capped at 50; it is no
  // parity of the decoded index, which it would give away.
  Bytes image(c.file.begin(), c.file.begin() + HeaderSize);
  StoreU32(image.data() + HeaderChecksumOffset, 0);
  // The modification time is overwritten with the creation time, as in the image the parity was
  // made from, so the comparison holds whatever the clock gave for the second reading.
  std::copy(image.begin() + 24, image.begin() + 32, image.begin() + 32);
  Bytes plainImage = image;
  image.insert(image.end(), c.file.begin() + HeaderSize, c.file.begin() + HeaderSize + c.header.FileIndexLength);
  plainImage.insert(plainImage.end(), c.indexCbor.begin(), c.indexCbor.end());
  Bytes parity = *CreateFEC(image, 50);
  EXPECT_EQ(c.footer.MetadataFECBlockLength, parity.size());
  Bytes region(c.file.begin() + HeaderSize + c.header.FileIndexLength, c.file.end() - FooterSize);
  EXPECT_EQ(region, parity);
  region.resize(FECLength(plainImage.size(), 10));
  auto fit = DecodeFECInMemory(plainImage, region, 10, false);
  ASSERT_TRUE(fit);
  EXPECT_FALSE(fit->Clean());
}

TEST_F(SplitWriterTest, BlockSealingFailureFailsTheSet) {
  auto entries = Entries({15});
  Config config = Split(10);
  config.EncryptionMode = 1;  // but no key
  std::ostringstream out;
  auto s = writeSplitAt(P("x.qarc"), entries, Counting(15), config, KeyMaterial{}, out, env_);
  ASSERT_FALSE(s);
  // The progress line is printed before the block is sealed, so it appears even for the block that
  // fails and gives the plain size of 10 bytes.
  EXPECT_EQ(out.str(), "\nSplitting data into blocks of max 0 MB...\n"
                       "Writing block: x.qarc0 (10 bytes)\n"
                       "ERROR encrypting block 0: no key to seal the block with\n");
  EXPECT_EQ(s.error().message(), "failed to encrypt block 0: no key to seal the block with");
  // The directory must end up empty: neither block 0 nor a temporary file of the index container
  // may stay behind.
  EXPECT_TRUE(Ls().empty());
}

TEST_F(SplitWriterTest, CreateDispatchesToTheSplitWriter) {
  Write("d/a", std::string(3000, 'a'));
  Write("d/b", "");
  Config config = Split(1 << 20);
  std::ostringstream out;
  // This run takes real files through the whole create path, without an environment from the
  // fixture; the split size in the config leads to the split writer.
  ASSERT_TRUE(CreateQARCArchive(P("s.qarc"), {P("d")}, config, out));
  auto c = OpenContainer(P("s.qarc"));
  // Only the two files are recorded; the directory "d" has no entry of its own.
  ASSERT_EQ(c.entries.size(), 2u);
  EXPECT_EQ(c.entries[0].TotalChunks, 1u);
  auto frame = Read(P("s.qarc0"));
  // Block 0 holds nothing but the compressed frame of "a", since the empty "b" adds no bytes; its
  // record points just past that frame.
  EXPECT_EQ(frame.size(), c.entries[0].DataSize);
  auto plain = ZstdDecompress(frame);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, B(std::string(3000, 'a')));
  EXPECT_EQ(c.entries[1].BlockFileIndex, 0u);
  EXPECT_EQ(c.entries[1].DataOffset, frame.size());
}

}  // namespace
}  // namespace qarc
