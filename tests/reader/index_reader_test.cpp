/*
 * Checks ReadFileIndex against containers that ArchiveBuilder makes in memory and the tests then
 * patch at known offsets and write to a scratch directory. The reader goes through header, index
 * region, decryption, decompression and CBOR in that order, and the prefix of an error message
 * tells which step stopped it. The tests therefore compare whole messages, so a change of wording
 * or of the order of steps shows up here. ErrorKinds compares the kind instead, which is what
 * callers decide on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "reader/archive_builder.h"
#include "reader/extract.h"
#include "test_util.h"

namespace qarc::craft {
namespace {

using test::WriteFile;

class ReadFileIndexTest : public test::ScratchTest {
 protected:
  // A valid unsealed container of two files, written to a.qarc.
  std::string writeSample(ArchiveBuilder& b) {
    // Tests that want a sealed sample set b.password before they call this.
    b.AddFile("docs/a.txt", "alpha", 0600);
    b.AddFile("b.bin", std::string(3000, 'b'), 0755);
    std::string p = path("a.qarc");
    WriteFile(p, b.Container());
    return p;
  }
  // Turns both outcomes into text, so an unexpected success fails the comparison with a readable
  // value instead of touching a missing error.
  std::string errorOf(const std::string& file, std::string_view password = "") {
    auto r = ReadFileIndex(file, password);
    if (r) return "<success>";
    return r.error().message();
  }
};

TEST_F(ReadFileIndexTest, ReadsEntriesAndHeader) {
  ArchiveBuilder b;
  std::string p = writeSample(b);
  auto r = ReadFileIndex(p, "ignored for an unsealed container");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->entries, b.entries);
  // The index sits directly behind the header; the region tests below build on this offset.
  EXPECT_EQ(r->header.FileIndexOffset, HeaderSize);
  EXPECT_EQ(r->header.KDFIterations, 1000u);
}

TEST_F(ReadFileIndexTest, IgnoresChecksumsFooterAndVersions) {
  ArchiveBuilder b;
  std::string p = writeSample(b);
  Bytes bytes = b.Container();
  // Byte 4 is the first one after the four magic bytes, which must stay intact or the file is
  // refused as foreign.
  bytes[4] = 9;                                // FormatVersionMajor
  StoreU32(bytes.data() + 277, 0xdeadbeef);    // HeaderChecksum
  // Counts back from the last byte, so i = FooterSize reaches the first byte of the footer and all
  // of it is overwritten.
  for (size_t i = 1; i <= FooterSize; ++i) bytes[bytes.size() - i] = 0xee;
  WriteFile(p, bytes);
  auto r = ReadFileIndex(p, "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->entries.size(), 2u);
}

TEST_F(ReadFileIndexTest, UncompressedIndexAndEmptyIndex) {
  ArchiveBuilder b;
  Bytes cbor = SerializeIndex({});
  Bytes bytes = ArchiveBuilder::Assemble(b.Header(), cbor, {});
  // The index was assembled as raw CBOR, so the compression byte has to be patched to match, or
  // the reader would try to decompress it.
  bytes[kFileIndexCompressionAt] = 0;
  WriteFile(path("plain.qarc"), bytes);
  auto r = ReadFileIndex(path("plain.qarc"), "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->entries.empty());

  // Any value other than 1 leaves the block as it is.
  bytes[kFileIndexCompressionAt] = 2;
  WriteFile(path("plain.qarc"), bytes);
  EXPECT_TRUE(ReadFileIndex(path("plain.qarc"), ""));
}

TEST_F(ReadFileIndexTest, SealedIndexOpensWithThePassword) {
  ArchiveBuilder b;
  b.password = "s3cret ünïcode";
  std::string p = writeSample(b);
  auto r = ReadFileIndex(p, "s3cret ünïcode");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->entries, b.entries);
  // A wrong password is found out only by the failed decryption, while an empty one is reported as
  // missing with a message of its own.
  EXPECT_EQ(errorOf(p, "wrong"),
            "failed to decrypt index: decryption failed: the password may be incorrect or the data corrupted");
  EXPECT_EQ(errorOf(p, ""), "password required for this archive");

  // Any non-zero mode is sealed.
  Bytes bytes = b.Container();
  bytes[kEncryptionModeAt] = 7;
  WriteFile(p, bytes);
  EXPECT_TRUE(ReadFileIndex(p, "s3cret ünïcode"));
}

TEST_F(ReadFileIndexTest, ShortAndForeignFiles) {
  WriteFile(path("empty"), Bytes{});
  EXPECT_EQ(errorOf(path("empty")), "failed to read header: EOF");
  // The magic is right but 330 bytes do not fill a header, so the length is what fails. The 400
  // bytes of 'x' below do fill one and get as far as the magic check.
  Bytes qarc330(330, 0);
  qarc330[0] = 'Q', qarc330[1] = 'A', qarc330[2] = 'R', qarc330[3] = 'C';
  WriteFile(path("short"), qarc330);
  EXPECT_EQ(errorOf(path("short")), "failed to read header: unexpected EOF");
  WriteFile(path("foreign"), Bytes(400, 'x'));
  EXPECT_EQ(errorOf(path("foreign")), "invalid header magic number");
  EXPECT_EQ(errorOf(path("missing")), "open " + fs::Shown(path("missing")) + ": no such file or directory");
  // A directory can be opened and fails only when it is read, hence "read" here and "open" for the
  // missing file.
  EXPECT_EQ(errorOf(dir_), "failed to read header: read " + fs::Shown(dir_) + ": is a directory");
}

// The kinds that decisions read (test's verdict, healing): damage and a wrong password apart from the platform's
// refusals and the request's own fault.
TEST_F(ReadFileIndexTest, ErrorKinds) {
  ArchiveBuilder b;
  b.password = "pw";
  const std::string sealed = writeSample(b);
  Bytes bytes = b.Container();
  StoreU32(bytes.data() + kKDFIterationsAt, 0xFFFFFFFFu);
  WriteFile(path("kdf.qarc"), bytes);
  bytes = b.Container();
  // The index starts at HeaderSize, so a length equal to the whole file ends HeaderSize bytes past
  // its end.
  StoreU64(bytes.data() + kFileIndexLengthAt, bytes.size());
  WriteFile(path("past.qarc"), bytes);
  WriteFile(path("empty"), Bytes{});
  WriteFile(path("foreign"), Bytes(400, 'x'));
  struct Case {
    std::string file, password;
    ErrorKind kind;
  } cases[] = {
      {sealed, "wrong", ErrorKind::Authentication},  {sealed, "", ErrorKind::Usage},
      {path("kdf.qarc"), "pw", ErrorKind::Corrupt},  {path("past.qarc"), "pw", ErrorKind::Corrupt},
      {path("empty"), "", ErrorKind::Corrupt},       {path("foreign"), "", ErrorKind::Corrupt},
      {path("missing"), "", ErrorKind::NotFound},    {dir_, "", ErrorKind::Platform},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.password);
    auto r = ReadFileIndex(c.file, c.password);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
  }
}

// Damaged region fields are caught against the file size before any buffer is made.
TEST_F(ReadFileIndexTest, IndexRegionOutsideTheFile) {
  ArchiveBuilder b;
  std::string p = writeSample(b);
  const Bytes good = b.Container();
  // An offset at or past the end gives "EOF"; a region that starts inside the file but runs out
  // gives "unexpected EOF". The huge lengths also catch a check that adds offset and length in 64
  // bits: HeaderSize + (2^64 - 201) wraps to HeaderSize - 201, which looks like a position inside
  // the file.
  struct Case { size_t at; uint64_t value; const char* message; } cases[] = {
      {kFileIndexLengthAt, good.size(), "failed to read index block: unexpected EOF"},
      {kFileIndexLengthAt, ~0ull, "failed to read index block: unexpected EOF"},
      {kFileIndexLengthAt, ~0ull - 200, "failed to read index block: unexpected EOF"},
      {kFileIndexOffsetAt, ~0ull - 10, "failed to read index block: EOF"},
      {kFileIndexOffsetAt, good.size(), "failed to read index block: EOF"},
      {kFileIndexOffsetAt, good.size() - 5, "failed to read index block: unexpected EOF"},
  };
  for (const auto& c : cases) {
    // Each case starts from the good bytes again, so just one field is wrong at a time.
    Bytes bytes = good;
    StoreU64(bytes.data() + c.at, c.value);
    WriteFile(p, bytes);
    EXPECT_EQ(errorOf(p), c.message) << c.at << " = " << c.value;
  }
}

TEST_F(ReadFileIndexTest, RegionIsCheckedBeforeThePassword) {
  ArchiveBuilder b;
  b.password = "pw";
  std::string p = writeSample(b);
  Bytes bytes = b.Container();
  // The file now has a length of 2^40 and the password is missing too; the message shows which of
  // the two is looked at first.
  StoreU64(bytes.data() + kFileIndexLengthAt, 1ull << 40);
  WriteFile(p, bytes);
  EXPECT_EQ(errorOf(p, ""), "failed to read index block: unexpected EOF");
}

// Each file below is damaged for a different step and is sound up to that step, so the message has
// to come from the step under test.
TEST_F(ReadFileIndexTest, DamagedIndexBlock) {
  ArchiveBuilder b;
  b.password = "pw";
  b.AddFile("x", "content");
  Bytes index = b.IndexBlock();
  index[20] ^= 0x01;  // inside the tag
  WriteFile(path("tag.qarc"), ArchiveBuilder::Assemble(b.Header(), index, {}));
  EXPECT_EQ(errorOf(path("tag.qarc"), "pw"),
            "failed to decrypt index: decryption failed: the password may be incorrect or the data corrupted");

  ArchiveBuilder plain;
  plain.AddFile("x", "content");
  Bytes frame = plain.IndexBlock();
  frame.back() ^= 0x01;  // the frame's content checksum
  WriteFile(path("frame.qarc"), ArchiveBuilder::Assemble(plain.Header(), frame, {}));
  EXPECT_EQ(errorOf(path("frame.qarc")), "failed to decompress index: CRC check failed");

  // Forty equal bytes can't begin with the zstd magic 28 B5 2F FD.
  Bytes notZstd(40, 0x11);
  WriteFile(path("magic.qarc"), ArchiveBuilder::Assemble(plain.Header(), notZstd, {}));
  EXPECT_EQ(errorOf(path("magic.qarc")), "failed to decompress index: invalid input: magic number mismatch");

  // F6 is a complete CBOR null, so the item ends after one byte and the 00 at index 1 is left
  // over.
  Bytes cbor = {0xF6, 0x00};
  Bytes bytes = ArchiveBuilder::Assemble(plain.Header(), cbor, {});
  bytes[kFileIndexCompressionAt] = 0;
  WriteFile(path("cbor.qarc"), bytes);
  EXPECT_EQ(errorOf(path("cbor.qarc")),
            "failed to deserialize index: cbor: 1 bytes of extraneous data starting at index 1");

  // Too short to be a sealed payload at all, so the length is reported and not a wrong password,
  // although "pw" is the right one.
  Bytes sealedShort(27, 0);
  ArchiveBuilder sealed;
  sealed.password = "pw";
  WriteFile(path("short.qarc"), ArchiveBuilder::Assemble(sealed.Header(), sealedShort, {}));
  EXPECT_EQ(errorOf(path("short.qarc"), "pw"), "failed to decrypt index: invalid encryption data: payload too short");
}

}  // namespace
}  // namespace qarc::craft
