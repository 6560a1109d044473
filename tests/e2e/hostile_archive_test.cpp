// Containers crafted to attack the reader, extracted by the built binary. Every run: the exit status, stdout and
// stderr exactly, and nothing written beside the destination directory.
#include <gtest/gtest.h>

#include "base/platform.h"
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/fs.h"
#include "format/crc32.h"
#include "protect/zstd_profile.h"
#include "reader/archive_builder.h"
#include "test_util.h"

namespace qarc {
namespace {

using namespace std::string_literals;
using craft::ArchiveBuilder;
using test::Outcome;

constexpr uint32_t kFrameMagic = 0xFD2FB528;

// A Zstandard frame of `blocks` RLE blocks of 128 KiB zeros (4 bytes each), declaring `declared` bytes of content
// (eight-byte field, not single-segment, 128 KiB window, no checksum).
Bytes zeroFrame(uint64_t declared, size_t blocks) {
  Bytes f(4);
  StoreU32(f.data(), kFrameMagic);
  f.push_back(0xC0);
  f.push_back(0x38);
  f.resize(f.size() + 8);
  StoreU64(&f[f.size() - 8], declared);
  for (size_t i = 0; i < blocks; ++i) {
    uint32_t bh = (128u << 10) << 3 | (1u << 1) | (i + 1 == blocks ? 1u : 0u);
    f.insert(f.end(), {uint8_t(bh), uint8_t(bh >> 8), uint8_t(bh >> 16), 0x00});
  }
  return f;
}

// A Zstandard frame (no declared size) of an index of `records` one-pair records, each a path of `pathLength`
// letters: raw blocks for the heads, RLE blocks for the paths, 16 bytes a record however long the paths.
Bytes pathRecordsFrame(uint32_t records, uint32_t pathLength) {
  Bytes frame(4);
  StoreU32(frame.data(), kFrameMagic);
  frame.insert(frame.end(), {0x00, 0x38});
  auto block = [&](uint8_t type, uint32_t size, bool last) {
    const uint32_t bh = size << 3 | uint32_t(type) << 1 | (last ? 1u : 0u);
    frame.insert(frame.end(), {uint8_t(bh), uint8_t(bh >> 8), uint8_t(bh >> 16)});
  };
  const Bytes top = {0x9A, uint8_t(records >> 24), uint8_t(records >> 16), uint8_t(records >> 8), uint8_t(records)};
  block(0, uint32_t(top.size()), false);
  frame.insert(frame.end(), top.begin(), top.end());
  const Bytes recordHead = {0xA1, 0x64, 'p', 'a', 't', 'h', 0x79, uint8_t(pathLength >> 8), uint8_t(pathLength)};
  for (uint32_t i = 0; i < records; ++i) {
    block(0, uint32_t(recordHead.size()), false);
    frame.insert(frame.end(), recordHead.begin(), recordHead.end());
    block(1, pathLength, i + 1 == records);
    frame.push_back('a');
  }
  return frame;
}

uint32_t crcOfZeros(uint64_t n) {
  static const Bytes zeros(1 << 20, 0);
  uint32_t crc = 0;
  for (uint64_t done = 0; done < n; done += zeros.size())
    crc = Crc32Update(crc, ByteSpan(zeros).first(std::min<uint64_t>(zeros.size(), n - done)));
  return crc;
}

class HostileArchiveTest : public test::ScratchTest {
 protected:
  std::string archive() const { return dir_ + "/a.qarc"; }
  std::string dest() const { return dir_ + "/out"; }
  std::string destPath(const std::string& rel) const { return dest() + "/" + rel; }

  // Extracts `archive()` into `dest()`; checks that the box gained nothing but the destination's contents.
  Outcome extract(const std::string& archivePath = "", const std::string& password = "") {
    std::set<std::string> before;
    for (const std::string& name : test::ListTree(dir_))
      if (!name.starts_with("out/")) before.insert(name);
    before.insert("out/");
    std::vector<std::string> args = {"extract", "-o", dest(), archivePath.empty() ? archive() : archivePath};
    if (!password.empty()) args.insert(args.begin() + 1, {"-p", password});
    Outcome o = test::RunQarc(args);
    std::set<std::string> after;
    for (const std::string& name : test::ListTree(dir_))
      if (!name.starts_with("out/")) after.insert(name);
    after.insert("out/");
    EXPECT_EQ(after, before) << "something was written beside the destination";
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(o.signal, 0);
    return o;
  }
  void write(const Bytes& bytes, const std::string& path = "") { test::WriteFile(path.empty() ? archive() : path, bytes); }

  static std::string wholeRunFailure(const std::string& message) {
    return "\nAn unexpected error occurred during extraction: " + message + "\n";
  }
};

// Region fields that point past the file or wrap around 2^64: the whole run fails before any buffer is made.
TEST_F(HostileArchiveTest, IndexRegionFieldsNear2To64) {
  ArchiveBuilder b;
  b.AddFile("f", "content");
  const Bytes good = b.Container();
  struct Case {
    uint64_t offset, length;
    const char* cause;
  } cases[] = {
      {~0ull, 1, "EOF"},
      {~0ull - 99, 200, "EOF"},                     // sum wraps to 100
      {1ull << 63, 1ull << 63, "EOF"},              // sum wraps to 0
      {HeaderSize, ~0ull - HeaderSize + 1, "unexpected EOF"},  // sum is exactly 2^64
      {HeaderSize, ~0ull, "unexpected EOF"},
      {HeaderSize + 10, ~0ull - 5, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " + " << c.length);
    Bytes bytes = good;
    StoreU64(bytes.data() + craft::kFileIndexOffsetAt, c.offset);
    StoreU64(bytes.data() + craft::kFileIndexLengthAt, c.length);
    write(bytes);
    Outcome o = extract();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Reading archive index...\n");
    EXPECT_EQ(o.err, wholeRunFailure("failed to read index block: "s + c.cause));
    EXPECT_TRUE(test::ListTree(dest()).empty());
    EXPECT_LT(o.maxRssKiB, 256 * 1024);
  }
}

// The data block region of a single container and a chunk range of a split set, both out of bounds: that file
// fails with an ERROR line, the other file of the archive is restored, and the run ends with status 1. A data
// block said to end past the end of the file is read as far as the file goes (a container cut short): a file
// whose stored bytes are all there is restored.
TEST_F(HostileArchiveTest, DataRegionsOutOfBoundsFailPerFile) {
  const std::string summary = "Error: 1 of 1 file(s) could not be extracted.\n";
  ArchiveBuilder b;
  b.AddFile("f", "content");
  const Bytes good = b.Container();
  const uint64_t indexEnd = HeaderSize + b.IndexBlock().size();
  struct Case {
    uint64_t fecDataOffset;
    std::string cause;
  } cases[] = {
      {HeaderSize, "data block start " + std::to_string(indexEnd) + " lies after its end 331"},
      {indexEnd - 1, "data block start " + std::to_string(indexEnd) + " lies after its end " +
                         std::to_string(indexEnd - 1)},
      {good.size() + 1, ""},
      {~0ull, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fecDataOffset);
    Bytes bytes = good;
    StoreU64(bytes.data() + craft::kFECDataOffsetAt, c.fecDataOffset);
    write(bytes);
    Outcome o = extract();
    if (c.cause.empty()) {
      EXPECT_EQ(o.status, 0) << o.out << o.err;
      continue;
    }
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Reading archive index...\n"
                     "Found 1 file entries. Grouping and starting extraction...\n"
                     "Extracting: f (1 chunk(s))\n"
                     "ERROR extracting f: " + c.cause + "\n"
                     "\nExtraction complete.\n");
    EXPECT_EQ(o.err, summary);
  }

  // Split set: DataOffset + DataSize wraps past 2^64.
  ArchiveBuilder s;
  s.global = true;
  s.AddFile("ok", "fine");
  s.AddFile("wrap", "xyz");
  std::vector<FileEntry> chunks = s.entries;
  for (FileEntry& e : chunks) e.ChunkGroupId = Bytes(16, uint8_t(&e - chunks.data() + 1));
  chunks[1].DataOffset = ~0ull - 1;
  chunks[1].DataSize = 3;
  craft::SplitSet set = s.SplitFrom(chunks, {s.stored});
  write(set.indexContainer);
  write(set.blocks[0], archive() + "0");
  Outcome o = extract();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "Reading archive index...\n"
                   "Found 2 file entries. Grouping and starting extraction...\n"
                   "Extracting: ok (1 chunk(s))\n"
                   "Extracting: wrap (1 chunk(s))\n"
                   "ERROR extracting wrap: chunk range out of bounds: offset 18446744073709551614, size 3, block of " +
                       std::to_string(s.stored.size()) + " bytes\n"
                   "\nExtraction complete.\n");
  EXPECT_EQ(o.err, "Error: 1 of 2 file(s) could not be extracted.\n");
  EXPECT_EQ(test::ReadFileText(destPath("ok")), "fine");
}

// Stored frames with a per-file entry: the declared size beyond the decoder's limit fails at once; a real
// expansion from 32 KiB to 1 GiB of zeros is restored while memory stays near the size of the file.
TEST_F(HostileArchiveTest, DecompressionBombs) {
  ArchiveBuilder b;
  b.AddFile("before", "first");
  const size_t bomb = b.AddFile("bomb", "");
  b.AddFile("after", "last");
  // Re-lay the stored bytes with the crafted frame in the bomb's place.
  auto place = [&](const Bytes& frame, uint64_t size) {
    Bytes stored;
    for (size_t i = 0; i < b.entries.size(); ++i) {
      FileEntry& e = b.entries[i];
      Bytes own = i == bomb ? frame : Bytes(b.stored.begin() + e.DataOffset, b.stored.begin() + e.DataOffset + e.DataSize);
      e.DataOffset = stored.size();
      e.DataSize = own.size();
      stored.insert(stored.end(), own.begin(), own.end());
    }
    b.stored = stored;
    b.entries[bomb].UncompressedSize = size;
    b.entries[bomb].Checksum = crcOfZeros(size);
    write(b.Container());
  };

  place(zeroFrame(100ull << 30, 1), 0);
  Outcome o = extract();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "Reading archive index...\n"
                   "Found 3 file entries. Grouping and starting extraction...\n"
                   "Extracting: before (1 chunk(s))\n"
                   "Extracting: bomb (1 chunk(s))\n"
                   "ERROR extracting bomb: decompressed size exceeds configured limit\n"
                   "Extracting: after (1 chunk(s))\n"
                   "\nExtraction complete.\n");
  EXPECT_EQ(o.err, "Error: 1 of 3 file(s) could not be extracted.\n");
  EXPECT_EQ(test::ReadFileText(destPath("after")), "last");
  EXPECT_LT(o.maxRssKiB, 256 * 1024);

  constexpr uint64_t kGiB = 1ull << 30;
  const Bytes frame = zeroFrame(kGiB, kGiB / (128 << 10));
  ASSERT_LT(frame.size(), 40u << 10);
  place(frame, kGiB);
  o = extract();
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  struct stat st {};
  ASSERT_EQ(::stat(destPath("bomb").c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), kGiB);
  EXPECT_EQ(test::ReadFileText(destPath("after")), "last");
  EXPECT_LT(o.maxRssKiB, 1600 * 1024) << "peak memory of the extraction, KiB";
}

// Limits against records and headers that would make a few kilobytes cost gigabytes or minutes: every row fails
// only what it attacks, with a clear error, and the files beside it are restored.
TEST_F(HostileArchiveTest, ResourceLimits) {
  const std::string head = "Reading archive index...\n";
  struct Case {
    std::string name;
    std::function<void()> make;  // writes the archive
    std::string out, err;        // out after the "Reading archive index..." line
    long maxRssKiB = 0;          // when set, the peak memory stays below
    std::string password = "";
  };
  auto lines = [](const std::vector<std::pair<std::string, std::string>>& files) {
    std::string out = "Found " + std::to_string(files.size()) + " file entries. Grouping and starting extraction...\n";
    for (const auto& [path, error] : files) {
      out += "Extracting: " + path + " (1 chunk(s))\n";
      if (!error.empty()) out += "ERROR extracting " + path + ": " + error + "\n";
    }
    return out + "\nExtraction complete.\n";
  };
  const std::vector<Case> cases = {
      {"declared size below the decoded one (per-file frame)",
       [&] {
         ArchiveBuilder b;
         b.AddFile("ok", "fine");
         b.entries[b.AddFile("big", std::string(1 << 20, 'z'))].UncompressedSize = 1;
         write(b.Container());
       },
       lines({{"ok", ""}, {"big", "decompressed size exceeds configured limit"}}),
       "Error: 1 of 2 file(s) could not be extracted.\n"},
      {"declared size below the stored one (global block)",
       [&] {
         ArchiveBuilder b;
         b.global = true;
         b.entries.reserve(2);
         b.AddFile("ok", "fine");
         b.entries[b.AddFile("big", std::string(1 << 20, 'z'))].UncompressedSize = 1;
         write(b.Container());
       },
       lines({{"ok", ""}, {"big", "file data exceeds its declared size of 1 bytes"}}),
       "Error: 1 of 2 file(s) could not be extracted.\n"},
      {"two files over one range",
       [&] {
         ArchiveBuilder b;
         b.AddFile("ok", "fine");
         const size_t a = b.AddFile("a", "shared");
         FileEntry copy = b.entries[a];
         copy.Path = "b";
         copy.UUID = Bytes(16, 0xbb);
         b.entries.push_back(copy);
         write(b.Container());
       },
       lines({{"ok", ""}, {"a", "chunk range overlaps another file's data"},
              {"b", "chunk range overlaps another file's data"}}),
       "Error: 2 of 3 file(s) could not be extracted.\n"},
      {"one range repeated within a file",
       [&] {
         ArchiveBuilder b;
         b.global = true;
         b.AddFile("ok", "fine");
         b.AddFile("twice", "xy");
         std::vector<FileEntry> chunks = b.entries;
         for (FileEntry& e : chunks) e.ChunkGroupId = Bytes(16, uint8_t(&e - chunks.data() + 1));
         FileEntry again = chunks[1];
         again.ChunkIndex = 1;
         chunks.push_back(again);
         craft::SplitSet set = b.SplitFrom(chunks, {b.stored});
         write(set.indexContainer);
         write(set.blocks[0], archive() + "0");
       },
       "Found 3 file entries. Grouping and starting extraction...\n"
       "Extracting: ok (1 chunk(s))\n"
       "Extracting: twice (2 chunk(s))\n"
       "ERROR extracting twice: chunk ranges of the file overlap each other\n"
       "\nExtraction complete.\n",
       "Error: 1 of 2 file(s) could not be extracted.\n"},
      {"a global block decoded no further than its files need",
       [&] {
         ArchiveBuilder b;
         b.global = true;
         b.AddFile("ok", "fine");
         b.entries[b.AddFile("bad", "data")].Checksum ^= 1;
         // The block goes on past the files' bytes into garbage that the decoder would refuse.
         Bytes block = ZstdEncoder(3).Compress(b.stored);
         block.insert(block.end(), {'j', 'u', 'n', 'k', '!'});
         write(ArchiveBuilder::Assemble(b.Header(), b.IndexBlock(), block));
       },
       lines({{"ok", ""}, {"bad", "checksum mismatch for file bad"}}),
       "Error: 1 of 2 file(s) could not be extracted.\n"},
      {"key derivation iterations beyond the limit",
       [&] {
         ArchiveBuilder b;
         b.password = "pw";
         b.AddFile("f", "x");
         Bytes bytes = b.Container();
         StoreU32(bytes.data() + 255, 0xFFFFFFFFu);
         write(bytes);
       },
       "", wholeRunFailure("key derivation iterations 4294967295 exceed the limit of 10000000"), 0, "pw"},
      {"an index that decodes to more than 1 GiB",
       [&] {
         ArchiveBuilder b;
         // 2 GiB of zeros in 64 KiB, no declared size: only the limit stops the decoder, 1 GiB in.
         Bytes frame = zeroFrame(0, (2048u << 20) / (128u << 10));
         frame.erase(frame.begin() + 4, frame.begin() + 14);
         frame.insert(frame.begin() + 4, {0x00, 0x38});
         write(ArchiveBuilder::Assemble(b.Header(), frame, {}));
       },
       "", wholeRunFailure("failed to decompress index: decompressed size exceeds configured limit"),
       1500 * 1024},
      {"131073 records whose paths take 8 KiB each, more than 1 GiB in all",
       [&] {
         ArchiveBuilder b;
         const Bytes frame = pathRecordsFrame(131073, 8192);
         write(ArchiveBuilder::Assemble(b.Header(), frame, {}));
       },
       "", wholeRunFailure("failed to decompress index: decompressed size exceeds configured limit"),
       1500 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dest());
    c.make();
    Outcome o = extract("", c.password);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, head + c.out);
    EXPECT_EQ(o.err, c.err);
    if (!c.out.empty()) {
      EXPECT_EQ(test::ReadFileText(destPath("ok")), "fine");
    }
    if (c.maxRssKiB) {
      EXPECT_LT(o.maxRssKiB, c.maxRssKiB);
    }
  }
}

// A split set under global compression whose data-block file is one frame of 16 GiB of zeros (512 KiB stored)
// with its only file at the end: extract and test decode the frame once and keep none of the bytes before the
// file. No file of the run may grow past 64 MiB, so a copy of what lies before the file would end it.
TEST_F(HostileArchiveTest, ASplitSetsGlobalBlockKeepsOnlyWhatItsFilesNeed) {
  constexpr uint64_t kBefore = 16ull << 30, kFile = 128 << 10;
  ArchiveBuilder b;
  b.global = true;
  const size_t f = b.AddFile("far", "");
  FileEntry& e = b.entries[f];
  e.ChunkGroupId = Bytes(16, 0x42);
  e.DataOffset = kBefore;
  e.DataSize = e.UncompressedSize = kFile;
  e.Checksum = crcOfZeros(kFile);
  write(b.SplitFrom(b.entries, {}).indexContainer);
  write(zeroFrame(kBefore + kFile, size_t((kBefore + kFile) / (128 << 10))), archive() + "0");

  test::RunOptions limited;
  limited.fileSizeLimit = 64ull << 20;
  const std::vector<std::string> runs[] = {{"extract", "-o", dest(), archive()}, {"test", archive()}};
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(args[0]);
    Outcome o = test::RunQarc(args, limited);
    EXPECT_EQ(o.signal, 0) << "a file grew past the limit";
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.err, "");
  }
  struct stat st {};
  ASSERT_EQ(::stat(destPath("far").c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), kFile);
}

// The index's records are not held to the array limit: 131072 null records and one more are read alike (one
// group, an empty Path, refused).
TEST_F(HostileArchiveTest, IndexRecordsBeyondTheArrayLimit) {
  ArchiveBuilder b;
  for (uint32_t count : {131072u, 131073u}) {
    SCOPED_TRACE(count);
    Bytes cbor = {0x9A};
    cbor.resize(5);
    cbor[1] = uint8_t(count >> 24), cbor[2] = uint8_t(count >> 16), cbor[3] = uint8_t(count >> 8), cbor[4] = uint8_t(count);
    cbor.insert(cbor.end(), count, 0xF6);
    Bytes bytes = ArchiveBuilder::Assemble(b.Header(), cbor, {});
    bytes[craft::kFileIndexCompressionAt] = 0;
    write(bytes);
    Outcome o = extract();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Reading archive index...\n"
                     "Found " + std::to_string(count) + " file entries. Grouping and starting extraction...\n"
                     "Extracting:  (" + std::to_string(count) + " chunk(s))\n"
                     "ERROR extracting : unsafe path: \"\"\n"
                     "\nExtraction complete.\n");
    EXPECT_EQ(o.err, "Error: 1 of 1 file(s) could not be extracted.\n");
  }
}

// An index that decodes to nearly 1 GiB (131072 records of 8000-letter paths) in a 2 MB container: list and test
// hold it once, not once per step.
TEST_F(HostileArchiveTest, AGibibyteIndexIsHeldOnce) {
  if (!QARC_HAVE_MALLOC_TUNING) GTEST_SKIP() << "decoded pages are given back only where madvise frees them (Linux)";
  ArchiveBuilder b;
  write(ArchiveBuilder::Assemble(b.Header(), pathRecordsFrame(131072, 8000), {}));
  for (const char* command : {"list", "test"}) {
    SCOPED_TRACE(command);
    Outcome o = test::RunQarc({command, archive()});
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(o.signal, 0);
    // The decoded index alone takes 1001 MiB: held twice it would pass 2000 (there is room for a sanitizer's own).
    EXPECT_LT(o.maxRssKiB, 1800 * 1024) << "peak memory, KiB";
  }
}

// 200 files at the bottom of two chains of 2000 directories (paths near the length limit), taken in turns: every
// file walks its whole chain again from the destination, at a cost that grows with its path's length, not with
// its square (which took tens of seconds).
TEST_F(HostileArchiveTest, DeepPathsCostTheirLength) {
#ifdef _WIN32
  // Each directory below the destination is opened there by its whole path: the cost still grows with the
  // square of the depth (minutes under Wine for this row).
  GTEST_SKIP() << "directories are opened by their whole path on Windows";
#endif
  ArchiveBuilder b;
  std::string chain;
  for (int i = 0; i < 1999; ++i) chain += "d/";
  for (int i = 0; i < 200; ++i) b.AddFile((i % 2 ? "a/" : "b/") + chain + "f" + std::to_string(i), "x");
  write(b.Container());
  // Run directly: listing the tree afterwards (extract()) resolves every deep path in full.
  Outcome o = test::RunQarc({"extract", "-q", "-o", dest(), archive()});
  EXPECT_FALSE(o.timedOut);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(test::ReadFileText(destPath("a/" + chain + "f199")), "x");
}

// An unknown key of a record whose value nests arrays: 32 levels in all are read, 33 refuse the index.
TEST_F(HostileArchiveTest, NestingInsideAnUnknownKey) {
  ArchiveBuilder b;
  b.AddFile("n", "nested");
  for (int levels : {32, 33}) {
    SCOPED_TRACE(levels);
    std::vector<craft::CborPair> pairs = craft::CborPairsOf(b.entries[0]);
    Bytes deep(levels - 2, 0x81);  // the top array and the record map are the first two levels
    deep.push_back(0x00);
    pairs.insert(pairs.begin() + 3, {"comment", deep});
    Bytes cbor = craft::CborArrayOfMaps({pairs});
    Bytes bytes = ArchiveBuilder::Assemble(b.Header(), cbor, b.stored);
    bytes[craft::kFileIndexCompressionAt] = 0;
    write(bytes);
    Outcome o = extract();
    if (levels == 32) {
      EXPECT_EQ(o.status, 0) << o.out << o.err;
      EXPECT_EQ(test::ReadFileText(destPath("n")), "nested");
    } else {
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, "Reading archive index...\n");
      EXPECT_EQ(o.err, wholeRunFailure("failed to deserialize index: cbor: exceeded max nested level 32"));
    }
  }
}

// One archive of hostile names. Unsafe and unwritable paths fail one by one with the platform's or the reader's
// reason; the spellings of one path all land on it, the last one winning; a directory already in the destination
// and its contents stay as they were.
TEST_F(HostileArchiveTest, HostileNames) {
#ifdef _WIN32
  GTEST_SKIP() << "these names are POSIX names; Windows refuses more of them (DestPathTest.WindowsRules)";
#endif
  ASSERT_TRUE(std::filesystem::create_directories(destPath("keep")));
  test::WriteFile(destPath("keep/inner"), AsBytes("kept"));
  const std::string out = dest();
  const std::string comp300(300, 'n');
  std::string over4096;
  while (over4096.size() <= 4096) over4096 += "d123456789/";
  over4096 += "f";
  const std::string overCleaned = std::filesystem::path(over4096).parent_path().string();
  std::string huge;  // a megabyte of path elements
  while (huge.size() < (1u << 20)) huge += "h/";
  huge += "f";

  const std::string kTwin = "names the same file as a//b, extracted before it: not overwritten";
  struct Case {
    std::string path, content, error;  // error empty: restored
    std::string shown = "";  // the path as the lines print it, when not as it is
  } cases[] = {
      {"ok", "fine", ""},
      {"../x", "x", "unsafe path: \"../x\""},
      {"/abs", "x", "unsafe path: \"/abs\""},
      {"a\0b"s, "x", "unsafe path: \"a\\x00b\"", "\"a\\x00b\""},
      // Control characters never reach the terminal; quotes and backslashes alone print as they are.
      {"\x1b]0;owned\a\x1b[2J", "esc", "", "\"\\x1b]0;owned\\a\\x1b[2J\""},
      {"q\"uote\\back", "q", ""},
      {"../out-evil/f", "x", "unsafe path: \"../out-evil/f\""},
      {"../" + std::filesystem::path(dir_).filename().string() + "/a.qarc", "x",
       "unsafe path: \"../" + std::filesystem::path(dir_).filename().string() + "/a.qarc\""},
      {"long/" + comp300, "x", "open " + out + "/long/" + comp300 + ": file name too long"},
      {comp300 + "/f", "x", "mkdir " + out + "/" + comp300 + ": file name too long"},
      {over4096, "x", "mkdir " + out + "/" + overCleaned + ": file name too long"},
      {huge, "x", "mkdir " + out + "/" + huge.substr(0, huge.size() - 2) + ": file name too long"},
      // One destination file: the first is restored, the later ones are not written over it.
      {"a//b", "1", ""},
      {"./a/b", "2", kTwin},
      {"a/./b", "3", kTwin},
      {"x/../a/b", "4", kTwin},
      {"file", "f", ""},
      {"file/under", "u", "mkdir " + out + "/file: not a directory"},
      {"keep", "over a directory", "rename " + out + "/keep: is a directory"},
  };
  ArchiveBuilder b;
  std::string expected = "Reading archive index...\nFound " + std::to_string(std::size(cases)) +
                         " file entries. Grouping and starting extraction...\n";
  size_t failed = 0;
  for (const Case& c : cases) {
    b.AddFile(c.path, c.content);
    const std::string& shown = c.shown.empty() ? c.path : c.shown;
    expected += "Extracting: " + shown + " (1 chunk(s))\n";
    if (!c.error.empty()) expected += "ERROR extracting " + shown + ": " + c.error + "\n", ++failed;
  }
  expected += "\nExtraction complete.\n";
  write(b.Container());
  Outcome o = extract();
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.out == expected) << o.out.substr(0, 4000);
  EXPECT_EQ(o.err, "Error: " + std::to_string(failed) + " of " + std::to_string(std::size(cases)) +
                       " file(s) could not be extracted.\n");
  EXPECT_EQ(test::ListTree(dest()),
            (std::set<std::string>{"a/", "a/b", "file", "keep/", "keep/inner", "long/", "ok", "q\"uote\\back",
                                   "\x1b]0;owned\a\x1b[2J"}));
  EXPECT_EQ(test::ReadFileText(destPath("a/b")), "1");
  EXPECT_EQ(test::ReadFileText(destPath("ok")), "fine");
  EXPECT_EQ(test::ReadFileText(destPath("keep/inner")), "kept");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/out-evil"));
}

// Kinds other than files, made to attack the destination: links are made after every file and never followed, an
// archive's link never replaces a directory, and hard links join only files this run wrote.
TEST_F(HostileArchiveTest, HostileKinds) {
#ifdef _WIN32
  GTEST_SKIP() << "links are made only where Windows allows them unprivileged";
#endif
  ASSERT_TRUE(std::filesystem::create_directories(destPath("keep")));
  test::WriteFile(destPath("keep/inner"), AsBytes("kept"));
  const std::string out = dest();
  ArchiveBuilder b;
  auto kind = [&](const std::string& path, const char* type, const std::string& link) {
    const size_t i = b.AddFile(path, std::string(type) == "symlink" ? link : "");
    FileEntry& e = b.entries[i];
    e.Type = type;
    e.Permissions = std::string(type) == "symlink" ? 0120777 : std::string(type) == "directory" ? 040700 : 0100644;
    if (std::string(type) == "directory") e.Checksum = 0xFFFFFFFF;
    if (!link.empty()) e.Extras.make().link = link;
  };
  kind("lnk", "symlink", dir_);              // a link to outside the destination ...
  b.AddFile("lnk/x", "below the link");      // ... and an entry below it: written into a real directory
  kind("keep", "symlink", "/etc");           // named like a directory that stands in the destination
  kind("h-out", "hardlink", "../outside");   // a hard link to outside the destination
  kind("h-missing", "hardlink", "missing");  // to a file the archive does not hold
  kind("la", "hardlink", "lb");              // a loop
  kind("lb", "hardlink", "la");
  kind("ctl", "symlink", "\x1b[2J");         // a target of control characters: made verbatim, printed escaped
  kind("h-link", "hardlink", "ctl");         // to a link, not a file
  kind("h-ok", "hardlink", "lnk/x");
  kind("lnk/x", "directory", "");            // a directory over a file the run wrote
  write(b.Container());
  Outcome o = extract();
  EXPECT_EQ(o.status, 1);
  const std::string notExtracted = ": not a file this run extracted\n";
  EXPECT_EQ(o.out, "Reading archive index...\nFound 11 file entries. Grouping and starting extraction...\n"
                   "Extracting: lnk/x (1 chunk(s))\n"
                   "Extracting: h-out (1 chunk(s))\n"
                   "ERROR extracting h-out: hard link to ../outside" + notExtracted +
                   "Extracting: h-missing (1 chunk(s))\n"
                   "ERROR extracting h-missing: hard link to missing" + notExtracted +
                   "Extracting: la (1 chunk(s))\nERROR extracting la: hard link to lb" + notExtracted +
                   "Extracting: lb (1 chunk(s))\nERROR extracting lb: hard link to la" + notExtracted +
                   "Extracting: h-link (1 chunk(s))\nERROR extracting h-link: hard link to ctl" + notExtracted +
                   "Extracting: h-ok (1 chunk(s))\n"
                   "Extracting: lnk (1 chunk(s))\n"
                   "ERROR extracting lnk: symlink " + out + "/lnk: a directory stands there\n"
                   "Extracting: keep (1 chunk(s))\n"
                   "ERROR extracting keep: symlink " + out + "/keep: a directory stands there\n"
                   "Extracting: ctl (1 chunk(s))\n"
                   "Extracting: lnk/x (1 chunk(s))\n"
                   "ERROR extracting lnk/x: names the same file as lnk/x, extracted before it: not overwritten\n"
                   "\nExtraction complete.\n");
  EXPECT_EQ(o.err, "Error: 8 of 11 file(s) could not be extracted.\n");
  EXPECT_EQ(test::ListTree(dest()), (std::set<std::string>{"ctl", "h-ok", "keep/", "keep/inner", "lnk/", "lnk/x"}));
  EXPECT_EQ(test::ReadFileText(destPath("keep/inner")), "kept");
  EXPECT_EQ(test::ReadFileText(destPath("lnk/x")), "below the link");
  EXPECT_EQ(fs::Lstat(destPath("h-ok"))->inode, fs::Lstat(destPath("lnk/x"))->inode);
  EXPECT_EQ(std::filesystem::read_symlink(destPath("ctl")).string(), "\x1b[2J");
  Outcome l = test::RunQarc({"list", archive()});
  EXPECT_NE(l.out.find("  ctl -> \"\\x1b[2J\"\n"), std::string::npos) << l.out;
}

// Extended attributes beyond what the index can hold: a value declared at 1 GiB and a million of them are refused
// with the index, before anything is allocated for them.
TEST_F(HostileArchiveTest, ExtendedAttributesBeyondTheIndex) {
  ArchiveBuilder b;
  b.AddFile("f", "x");
  struct Case {
    const char* name;
    Bytes value;
    std::string error;
  } cases[] = {
      {"a value of 1 GiB declared", [] {
         Bytes v{0xA1};
         const Bytes name = craft::CborText("user.big");
         v.insert(v.end(), name.begin(), name.end());
         v.insert(v.end(), {0x5A, 0x40, 0, 0, 0});  // a byte string of 2^30 bytes, none of them there
         return v;
       }(),
       "failed to deserialize index: unexpected EOF"},
      {"a million attributes", Bytes{0xBA, 0x00, 0x0F, 0x42, 0x40},
       "failed to deserialize index: cbor: exceeded max number of key-value pairs 131072 for CBOR map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<craft::CborPair> pairs = craft::CborPairsOf(b.entries[0]);
    pairs.push_back({"xattrs", c.value});
    Bytes bytes = ArchiveBuilder::Assemble(b.Header(), craft::CborArrayOfMaps({pairs}), b.stored);
    bytes[craft::kFileIndexCompressionAt] = 0;
    write(bytes);
    Outcome o = extract();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Reading archive index...\n");
    EXPECT_EQ(o.err, wholeRunFailure(c.error));
  }
}

// Set-id bits are given back only to a process that may give files away, as tar does: others drop them.
TEST_F(HostileArchiveTest, SetIdBitsDroppedWhenNotRoot) {
#ifdef _WIN32
  GTEST_SKIP() << "no set-id bits on Windows";
#else
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs root and setpriv to run the extraction as another user";
  ArchiveBuilder b;
  const size_t i = b.AddFile("suid", "#!/bin/sh\n");
  b.entries[i].Permissions = 0106755;
  write(b.Container());
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(archive().c_str(), 0644), 0);
  const std::string command = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " +
                              std::string(QARC_BINARY) + " extract -q -o " + dest() + " " + archive() + " >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(fs::Lstat(destPath("suid"))->mode, 0755u);
  test::RemoveTree(dest());
  EXPECT_EQ(extract().status, 0);
  EXPECT_EQ(fs::Lstat(destPath("suid"))->mode, 06755u);
#endif
}

}  // namespace
}  // namespace qarc
