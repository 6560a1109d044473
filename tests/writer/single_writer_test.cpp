#include <zstd.h>

#include "format/crc32.h"
#include "protect/fec.h"
#include "protect/fec_repair.h"
#include "protect/fec_stream.h"
#include "protect/zstd_profile.h"
#include "writer/container_parts.h"
#include "writer/create.h"
#include "writer/keys.h"
#include "writer/single_writer.h"
#include "writer/write_at.h"
#include "writer_test_util.h"

namespace qarc {
namespace {

using testing::B;
using testing::OpenContainer;
using testing::WriterTest;

// Stored and uncompressed size are set equal, so the entry describes data kept as it is; offset
// and size count bytes in the stored data passed to the writer.
FileEntry Entry(std::string path, uint64_t offset, uint64_t size, uint8_t compression = 0) {
  FileEntry e;
  e.Path = std::move(path);
  e.Type = "file";
  e.UUID = Bytes(16, 0x11);
  e.DataOffset = offset;
  e.DataSize = size;
  e.UncompressedSize = size;
  e.Compression = compression;
  return e;
}

class SingleWriterTest : public WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    // The second clock reading falls in a later second, so the parity image and the stored header differ there.
    env_.clock = Clock([t = int64_t(1650000000)]() mutable { return t++; });
  }
};

// Every region, offset, length and checksum, and both parities against the bytes they must cover.
void CheckLayout(const testing::Container& c, ByteSpan dataBlock, const Config& config) {
  const MainHeader& h = c.header;
  const uint64_t H = HeaderSize, I = h.FileIndexLength, D = dataBlock.size();
  EXPECT_EQ(Bytes(c.file.begin(), c.file.begin() + 4), B("QARC"));
  // The checksum covers the header bytes in front of its own field, so storing it does not change
  // what it was computed over.
  EXPECT_EQ(h.HeaderChecksum, Crc32Compute(ByteSpan(c.file).first(HeaderChecksumOffset)));
  EXPECT_EQ(h.FileIndexOffset, H);
  EXPECT_EQ(h.FileIndexCompression, 1);
  EXPECT_EQ(h.FECDataOffset, H + I + D);
  EXPECT_EQ(Bytes(c.file.begin() + H + I, c.file.begin() + H + I + D), Bytes(dataBlock.begin(), dataBlock.end()));
  Bytes dataParity;
  // With any other scheme dataParity stays empty, and the checks below then require a parity
  // length of 0 while the offset still points just past the data.
  if (config.FECScheme == 1) dataParity = *CreateFEC(dataBlock, config.FECLevel);
  EXPECT_EQ(h.FECDataLength, dataParity.size());
  EXPECT_EQ(Bytes(c.file.begin() + H + I + D, c.file.begin() + H + I + D + dataParity.size()), dataParity);

  // The metadata parity covers the header with its checksum zeroed and the creation time as modification time,
  // followed by the index block as stored, at twice the data's level (at least 20).
  Bytes image(c.file.begin(), c.file.begin() + H);
  StoreU32(image.data() + HeaderChecksumOffset, 0);
  // Bytes 24 to 31 hold the creation time and 32 to 39 the modification time. The fixture's clock
  // makes the two differ in the file, so without this copy the recomputed parity would not match
  // the stored one.
  std::copy(image.begin() + 24, image.begin() + 32, image.begin() + 32);
  Bytes plainImage = image;
  image.insert(image.end(), c.file.begin() + H, c.file.begin() + H + I);
  plainImage.insert(plainImage.end(), c.indexCbor.begin(), c.indexCbor.end());
  Bytes metaParity;
  // Doubling and clamping to 20..50: data level 10 gives 20, level 20 gives 40, and level 30 gives
  // 60, cut to 50.
  if (config.FECScheme == 1) metaParity = *CreateFEC(image, std::max(20, std::min(50, 2 * config.FECLevel)));
  const uint64_t M = H + I + D + dataParity.size();
  EXPECT_EQ(Bytes(c.file.begin() + M, c.file.begin() + M + metaParity.size()), metaParity);
  if (config.FECScheme == 1) {
    // Nothing of the decoded index can be read from it: it is no parity of the image and the decoded index.
    Bytes region(c.file.begin() + M, c.file.begin() + M + metaParity.size());
    // The region is cut or zero-padded to the length of a level 10 parity of plainImage so that
    // the decoder can take it. Decoding has to run through and still report that image and parity
    // do not match.
    region.resize(FECLength(plainImage.size(), 10));
    auto fit = DecodeFECInMemory(plainImage, region, 10, false);
    ASSERT_TRUE(fit);
    EXPECT_FALSE(fit->Clean());
  }

  EXPECT_EQ(c.footer.MainIndexOffset, H);
  EXPECT_EQ(c.footer.MainIndexLength, I);
  EXPECT_EQ(c.footer.MetadataFECBlockOffset, M);
  EXPECT_EQ(c.footer.MetadataFECBlockLength, metaParity.size());
  // The checksum covers the footer's first 32 bytes, its four 64-bit offsets and lengths; the
  // checksum itself and the magic follow them.
  EXPECT_EQ(c.footer.FooterChecksum, Crc32Compute(ByteSpan(c.file).last(FooterSize).first(32)));
  EXPECT_EQ(c.footer.Magic, "QEND");
  // The parts add up to the whole file, so no stray bytes can sit between the metadata parity and
  // the footer or after it.
  EXPECT_EQ(c.file.size(), M + metaParity.size() + FooterSize);
}

TEST_F(SingleWriterTest, PlainContainerWithParity) {
  Bytes data = B("0123456789abcdefghij");
  // The empty entry "b" shares offset 10 with "c": an entry without data takes no room but still
  // keeps its place in the index.
  std::vector<FileEntry> entries = {Entry("a", 0, 10), Entry("b", 10, 0), Entry("c", 10, 10)};
  Config config;
  config.FECScheme = 1;
  config.FECLevel = 20;
  std::ostringstream out;
  ASSERT_TRUE(writeSingleAt(P("p.qarc"), entries, data, config, KeyMaterial{}, out, env_));
  EXPECT_EQ(out.str(), "\nFile '" + P("p.qarc") + "' created successfully.\n");
  auto c = OpenContainer(P("p.qarc"));
  EXPECT_EQ(c.entries, entries);
  CheckLayout(c, data, config);
  EXPECT_GT(c.footer.MetadataFECBlockLength, 0u);
  // The clock moves on one second per reading and the stored times differ by 10000000, so
  // timestamps count units of 100 nanoseconds.
  EXPECT_EQ(c.header.ModificationTimestamp, c.header.CreationTimestamp + 10000000);
  EXPECT_EQ(c.header.EncryptionMode, 0);
  EXPECT_EQ(c.header.ReadSalt, (std::array<uint8_t, 64>{}));
}

TEST_F(SingleWriterTest, NoParityMeansEmptyParityRegions) {
  Bytes data = B("xyz");
  std::ostringstream out;
  ASSERT_TRUE(writeSingleAt(P("n.qarc"), {Entry("x", 0, 3)}, data, Config{}, KeyMaterial{}, out, env_));
  auto c = OpenContainer(P("n.qarc"));
  CheckLayout(c, data, Config{});
  // With both parities empty, the metadata parity offset falls exactly on the start of the footer.
  EXPECT_EQ(c.footer.MetadataFECBlockOffset, c.file.size() - FooterSize);
}

// 300000 bytes that compress somewhat.
Bytes Patterned() {
  Bytes data(300000);
  // The product wraps to a byte: at i = 250 it is 250 * 5 = 1250, stored as 226. Every seventh
  // byte is 0, and the whole pattern repeats after 251 * 7 = 1757 bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i % 251 * (i % 7));
  return data;
}

TEST_F(SingleWriterTest, SealedGlobalContainer) {
  const Bytes data = Patterned();
  Config config;
  config.GlobalCompression = true;
  config.EncryptionMode = 2;
  config.ReadPassword = "secret";
  config.KDFIterations = 3;
  config.FECScheme = 1;
  config.FECLevel = 10;
  env_.random = test::SeededRandom(3);
  KeyMaterial keys = SetUpKeys(config, env_.random);
  std::ostringstream out;
  ASSERT_TRUE(writeSingleAt(P("s.qarc"), {Entry("big", 0, data.size())}, data, config, keys, out, env_));
  EXPECT_EQ(out.str(), "\nApplying global compression...\n\nFile '" + P("s.qarc") + "' created successfully.\n");
  // The key is derived again from the password and the read salt, which the header is checked to
  // carry below, so the container opens with what a reader has.
  SecretKey key = DeriveKey("secret", keys.readSalt, 3);
  auto c = OpenContainer(P("s.qarc"), &key);
  EXPECT_EQ(Bytes(c.header.ReadSalt.begin(), c.header.ReadSalt.end()), keys.readSalt);
  EXPECT_EQ(Bytes(c.header.WriteSalt.begin(), c.header.WriteSalt.end()), keys.writeSalt);
  EXPECT_NE(keys.readSalt, keys.writeSalt);
  // The sealed block is cut out of the file itself, from the end of the index to the start of the
  // parity. CheckLayout then ties the data parity to the sealed bytes, while their content is
  // checked by opening them.
  ByteSpan block = ByteSpan(c.file).subspan(HeaderSize + c.header.FileIndexLength,
                                            c.header.FECDataOffset - HeaderSize - c.header.FileIndexLength);
  CheckLayout(c, block, config);
  // Opening goes in reverse of writing: the block was compressed first and sealed afterwards, so
  // it must be decrypted before zstd can read it.
  auto opened = DecryptAESGCM(block, key);
  ASSERT_TRUE(opened);
  auto plain = ZstdDecompress(*opened);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, data);
  EXPECT_EQ(c.entries[0].DataSize, data.size());  // offsets count the plain buffer
}

// A global block is independent frames of the frame size (the last shorter), each declaring its content size and
// decoding on its own; their bytes depend neither on the workers nor on whether the stored data spilled.
TEST_F(SingleWriterTest, GlobalBlockIsIndependentFramesOfTheFrameSize) {
  const Bytes data = Patterned();
  Config config;
  config.GlobalCompression = true;
  env_.globalFrameSize = 65536;
  std::optional<Bytes> first;
  // The second run uses four workers and a threshold of 1000 bytes, far below the 300000 bytes of
  // data.
  for (auto [workers, spillThreshold] : {std::pair(1, kDefaultSpillThreshold), std::pair(4, uint64_t(1000))}) {
    SCOPED_TRACE(workers);
    env_.frameWorkers = workers;
    env_.spillThreshold = spillThreshold;
    // Random source and clock start afresh in each pass; otherwise the fixture's clock would run
    // on and the timestamps alone would make the two files differ.
    env_.random = test::SeededRandom(3);
    env_.clock = Clock([] { return int64_t(1650000000); });
    std::ostringstream out;
    ASSERT_TRUE(writeSingleAt(P("f.qarc"), {Entry("big", 0, data.size())}, data, config, {}, out, env_));
    auto c = OpenContainer(P("f.qarc"));
    const uint64_t start = HeaderSize + c.header.FileIndexLength;
    ByteSpan block = ByteSpan(c.file).subspan(start, c.header.FECDataOffset - start);
    Bytes plain;
    for (size_t at = 0, frames = 0; at < block.size(); ++frames) {
      // zstd returns errors as special size_t values, so the result has to be checked before it is
      // used as a length or added to the position.
      const size_t length = ZSTD_findFrameCompressedSize(block.data() + at, block.size() - at);
      ASSERT_FALSE(ZSTD_isError(length));
      auto decoded = ZstdDecompress(block.subspan(at, length));
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_EQ(ZSTD_getFrameContentSize(block.data() + at, length), decoded->size());
      // 300000 bytes make five frames: four of 65536, together 262144, and a last one of 37856.
      EXPECT_EQ(decoded->size(), frames < 4 ? 65536u : 300000u - 4 * 65536u) << frames;
      plain.insert(plain.end(), decoded->begin(), decoded->end());
      at += length;
    }
    EXPECT_EQ(plain, data);
    if (first) {
      EXPECT_TRUE(*first == c.file) << "the container depends on the workers or the spill";
    }
    first = c.file;
  }
}

TEST_F(SingleWriterTest, EmptyIndexWithoutPassword) {
  Config config;
  config.FECScheme = 1;
  config.FECLevel = 10;
  std::ostringstream out;
  ASSERT_TRUE(writeSingleAt(P("e.qarc"), {}, Bytes{}, config, KeyMaterial{}, out, env_));
  auto c = OpenContainer(P("e.qarc"));
  // 0xF6 is CBOR's null: an index without entries is stored as null, not as an empty array.
  EXPECT_EQ(c.indexCbor, Bytes{0xF6});
  CheckLayout(c, {}, config);
  EXPECT_EQ(c.header.FECDataLength, 0u);
  EXPECT_EQ(c.header.FECDataOffset, HeaderSize + c.header.FileIndexLength);
}

// More records than readers applying the array limit to the index can read: written, with one warning; an index
// too large to be read back is refused before anything is written.
TEST_F(SingleWriterTest, IndexBeyondTheArrayLimit) {
  const std::string warning = "Warning: 131073 entries: readers limited to 131072 records cannot read this archive\n";
  // 131072 entries give no warning and 131073 do. Both runs write many.qarc, the second replacing
  // the first, and both must read back in full.
  for (size_t count : {kCborMaxArrayElements, kCborMaxArrayElements + 1}) {
    SCOPED_TRACE(count);
    std::vector<FileEntry> entries(count, Entry("f", 0, 0));
    std::ostringstream out;
    ASSERT_TRUE(writeSingleAt(P("many.qarc"), entries, Bytes{}, Config{}, KeyMaterial{}, out, env_));
    EXPECT_EQ(out.str().find(warning) != std::string::npos, count > kCborMaxArrayElements) << out.str();
    EXPECT_EQ(OpenContainer(P("many.qarc")).entries.size(), count);
  }

  std::vector<FileEntry> huge;
  // The path alone is as long as the limit, so the other bytes of the record push the index over
  // it.
  huge.push_back(Entry(std::string(kMaxIndexSize, 'p'), 0, 0));
  const uint64_t size = SerializedIndexSize(huge);
  Write("limit.qarc", "previous archive");
  std::ostringstream out;
  auto s = writeSingleAt(P("limit.qarc"), huge, Bytes{}, Config{}, KeyMaterial{}, out, env_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "index too large: 1 entries need " + std::to_string(size) + " bytes (at most 1073741824 can be stored)");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(Read(P("limit.qarc")), B("previous archive"));
  EXPECT_EQ(Ls(), (std::vector<std::string>{"limit.qarc", "many.qarc"}));
}

// The index frame is the whole-buffer encoder's on both sides of the size from which it is made in pieces.
TEST(IndexFrameTest, SameBytesAsTheWholeIndexCompressed) {
  std::vector<FileEntry> entries;
  uint64_t size = 1;
  for (size_t i = 0; size < kParallelFrameMin + (uint64_t(1) << 20); ++i) {
    entries.push_back(Entry("src/module" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".c", i * 4096,
                            i % 5000));
    if (i == 1000) {
      auto small = compressIndex(RecordList::Of(entries), SerializedIndexSize(entries));
      ASSERT_TRUE(small) << small.error().message();
      EXPECT_EQ(*small, ZstdEncoder::ForIndex().Compress(SerializeIndex(entries)));
    }
    size += SerializedRecordSize(entries.back());
  }
  size = SerializedIndexSize(entries);
  ASSERT_GE(size, kParallelFrameMin);
  auto framed = compressIndex(RecordList::Of(entries), size);
  ASSERT_TRUE(framed) << framed.error().message();
  EXPECT_EQ(*framed, ZstdEncoder::ForIndex().Compress(SerializeIndex(entries)));
}

TEST_F(SingleWriterTest, FailedWriteLeavesTheOldArchiveAndNoTemporaryFile) {
  Mkdir("out");
  Write("out/a.qarc", "old");
  std::ostringstream out;
  auto mode = Config{};
  if (PermissionsApply()) {
    ::chmod(P("out").c_str(), 0555);
    // Mode 0555 on the directory forbids creating files in it, so the run stops at the temporary
    // file, before a.qarc is touched.
    auto s = writeSingleAt(P("out/a.qarc"), {Entry("x", 0, 1)}, B("x"), mode, KeyMaterial{}, out, env_);
    ::chmod(P("out").c_str(), 0755);
    // The directory's mode is already restored here, because a failing ASSERT leaves the test at
    // once and would otherwise leave the directory unwritable.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "open " + P("out/a.qarc") + ": permission denied");
    EXPECT_EQ(Read(P("out/a.qarc")), B("old"));
    EXPECT_EQ(Ls("out"), (std::vector<std::string>{"a.qarc"}));
  }
  // An output path naming a directory: nothing is created or replaced.
  Mkdir("out/dir.qarc");
  // The directory is writable now, so the failure comes only at the final rename; the listing
  // below shows that the temporary file is gone as well.
  auto s = writeSingleAt(P("out/dir.qarc"), {Entry("x", 0, 1)}, B("x"), mode, KeyMaterial{}, out, env_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "rename " + fs::Shown(P("out/dir.qarc")) + ": is a directory");
  EXPECT_EQ(Ls("out"), (std::vector<std::string>{"a.qarc", "dir.qarc"}));
  EXPECT_EQ(out.str(), "");
}

TEST_F(SingleWriterTest, ContainerBitsFollowTheUmask) {
  std::ostringstream out;
  ASSERT_TRUE(writeSingleAt(P("m.qarc"), {}, Bytes{}, Config{}, KeyMaterial{}, out, env_));
  // With a umask of 022, for example, this is 0644.
  EXPECT_EQ(fs::Stat(P("m.qarc"))->mode, 0666 & ~fs::Umask());
}

}  // namespace
}  // namespace qarc
