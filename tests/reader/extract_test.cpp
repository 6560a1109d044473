#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include "base/fs.h"
#include "base/environment.h"
#include "reader/archive_builder.h"
#include "reader/extract.h"
#include "reader/file_check.h"
#include "reader/index_reader.h"
#include "protect/zstd_profile.h"
#include "test_util.h"

namespace qarc::craft {
namespace {

using test::ReadFileText;
using test::WriteFile;

uint32_t modeOf(const std::string& p) {
  auto info = fs::Lstat(p);
  return info ? info->mode : ~0u;
}
bool exists(const std::string& p) { return bool(fs::Lstat(p)); }
// The bits `perm` reads as on disk: on Windows a file is read-only (0444) or not (0666).
uint32_t onDisk(uint32_t perm) {
#ifdef _WIN32
  return (perm & 0200) ? 0666 : 0444;
#else
  return perm;
#endif
}
uint32_t newFileMode(uint32_t perm) { return onDisk(perm & ~fs::Umask()); }
uint32_t newDirMode(uint32_t perm) {
#ifdef _WIN32
  (void)perm;
  return 0777;  // directories have no permission bits there
#else
  return perm & ~fs::Umask();
#endif
}

class ExtractTest : public test::ScratchTest {
 protected:
  struct Run {
    std::string out;
    ExtractSummary summary;
    std::string error;  // whole-run failure
  };
  Run extract(const std::string& archive, std::string_view password = "", const std::string& dest = "") {
    std::ostringstream out;
    auto r = ExtractArchive(archive, dest.empty() ? dest_() : dest, password, out, {}, env_);
    Run run{out.str(), {}, {}};
    if (r) run.summary = *r;
    else run.error = r.error().message();
    return run;
  }
  std::string dest_() const { return dir_ + "/out"; }
  Environment env_;  // the runs' environment
  std::string outPath(const std::string& rel) const { return dest_() + "/" + rel; }
  std::string write(const std::string& name, ByteSpan bytes) {
    WriteFile(path(name), bytes);
    return path(name);
  }
  void writeSplit(const std::string& name, const SplitSet& set) {
    write(name, set.indexContainer);
    for (size_t i = 0; i < set.blocks.size(); ++i) write(name + std::to_string(i), set.blocks[i]);
  }
};

const std::string kBig = [] {
  std::string s;
  for (uint32_t i = 0; i < 300000; ++i) s += char('a' + (i * 7919u % 26u));
  return s;
}();

// Two entries that name one destination file (their paths clean to the same name): the later one does not replace
// what this run wrote; it fails with its reason and the others are restored.
TEST_F(ExtractTest, AnEntryNamingAFileWrittenThisRunDoesNotReplaceIt) {
  for (bool global : {false, true}) {
    SCOPED_TRACE(global);
    ArchiveBuilder b;
    b.global = global;
    b.AddFile("x", "first x");
    b.AddFile("d/y", "first y");
    b.AddFile("a/../x", "second x");
    b.AddFile("d//y", "second y");
    b.AddFile("d/z", "z");
    auto r = extract(write("t" + std::to_string(global) + ".qarc", b.Container()), "",
                     dest_() + std::to_string(global));
    EXPECT_EQ(r.summary.failed, 2u) << r.out;
    EXPECT_NE(r.out.find("ERROR extracting a/../x: names the same file as x, extracted before it: not overwritten\n"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ERROR extracting d//y: names the same file as d/y, extracted before it: not overwritten\n"),
              std::string::npos) << r.out;
    const std::string dest = dest_() + std::to_string(global);
    EXPECT_EQ(ReadFileText(dest + "/x"), "first x");
    EXPECT_EQ(ReadFileText(dest + "/d/y"), "first y");
    EXPECT_EQ(ReadFileText(dest + "/d/z"), "z");
  }
}

// Progress counts a streamed file's bytes as they are written, and each file's declared size once in all (a split
// file's chunks each carry the whole file's).
TEST_F(ExtractTest, ProgressCountsALargeFileAsItIsWritten) {
  const std::string big(3 << 20, 'p');
  for (bool global : {false, true})
    for (bool split : {false, true}) {
      SCOPED_TRACE(testing::Message() << "global=" << global << " split=" << split);
      ArchiveBuilder b;
      b.global = global;
      b.AddFile("small", "small", 0600);
      b.AddFile("big", big, 0600);
      const std::string archive = path("p.qarc");
      if (split) writeSplit("p.qarc", b.Split(1 << 20));
      else write("p.qarc", b.Container());
      env_.spillThreshold = 4096;
      test::RecordingMeter meter;
      std::ostringstream out;
      ExtractOptions options;
      options.progress = &meter;
      ASSERT_TRUE(ExtractArchive(archive, dest_(), "", out, options, env_));
      EXPECT_EQ(meter.total, big.size() + 5);
      EXPECT_EQ(meter.done(), meter.total);
      EXPECT_GE(meter.advances.size(), 3u);
      EXPECT_TRUE(meter.ended);
      EXPECT_EQ(ReadFileText(outPath("big")), big);
    }
}

TEST_F(ExtractTest, SingleContainerPerFile) {
  ArchiveBuilder b;
  b.AddFile("docs/a.txt", "alpha", 0600);
  b.AddFile("empty", "", 0640);
  b.AddFile("docs/deep/big.bin", kBig, 0755);
  auto r = extract(write("a.qarc", b.Container()));
  EXPECT_EQ(r.out,
            "Reading archive index...\n"
            "Found 3 file entries. Grouping and starting extraction...\n"
            "Extracting: docs/a.txt (1 chunk(s))\n"
            "Extracting: empty (1 chunk(s))\n"
            "Extracting: docs/deep/big.bin (1 chunk(s))\n"
            "\nExtraction complete.\n");
  EXPECT_EQ(r.summary.groups, 3u);
  EXPECT_EQ(r.summary.failed, 0u);
  EXPECT_EQ(ReadFileText(outPath("docs/a.txt")), "alpha");
  EXPECT_EQ(ReadFileText(outPath("empty")), "");
  EXPECT_EQ(ReadFileText(outPath("docs/deep/big.bin")), kBig);
  EXPECT_EQ(modeOf(outPath("docs/a.txt")), newFileMode(0600));
  EXPECT_EQ(modeOf(outPath("empty")), newFileMode(0640));
  EXPECT_EQ(modeOf(outPath("docs/deep/big.bin")), newFileMode(0755));
  EXPECT_EQ(modeOf(outPath("docs/deep")), newDirMode(0755));
}

// Every arrangement: per-file or global compression, sealed or not, one container or a split set.
TEST_F(ExtractTest, RoundTripsEveryArrangement) {
  for (bool global : {false, true})
    for (const char* password : {"", "pw"})
      for (uint64_t split : {0ull, 4096ull, 100000ull}) {
        SCOPED_TRACE(testing::Message() << "global=" << global << " password=" << password << " split=" << split);
        ArchiveBuilder b;
        b.global = global;
        b.password = password;
        b.AddFile("one", std::string(5000, '1'));
        b.AddFile("e1", "");
        b.AddFile("sub/big", kBig, 0700);
        b.AddFile("two", "second file");
        b.AddFile("e2", "");
        std::string name = "x" + std::to_string(global) + password + std::to_string(split) + ".qarc";
        if (split == 0) write(name, b.Container());
        else writeSplit(name, b.Split(split));
        std::string dest = path("d-" + name);
        auto r = extract(path(name), password, dest);
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.summary.failed, 0u) << r.out;
        EXPECT_EQ(r.summary.groups, 5u);
        EXPECT_EQ(ReadFileText(dest + "/one"), std::string(5000, '1'));
        EXPECT_EQ(ReadFileText(dest + "/sub/big"), kBig);
        EXPECT_EQ(ReadFileText(dest + "/two"), "second file");
        EXPECT_TRUE(exists(dest + "/e1") && exists(dest + "/e2"));
        EXPECT_EQ(modeOf(dest + "/sub/big"), newFileMode(0700));
      }
}

TEST_F(ExtractTest, SplitChunksAreJoinedInChunkOrder) {
  std::mt19937 rng(1);
  std::string noise(200000, '\0');  // incompressible: its stored frame spans several blocks
  for (char& c : noise) c = char(rng());
  ArchiveBuilder b;
  b.AddFile("f", noise);
  SplitSet set = b.Split(50000);
  // Present the chunk records in reverse: the reader sorts each group by ChunkIndex.
  auto r0 = ReadFileIndex(write("s.qarc", set.indexContainer), "");
  ASSERT_TRUE(r0);
  std::vector<FileEntry> chunks = r0->entries;
  ASSERT_GT(chunks.size(), 3u);
  std::reverse(chunks.begin(), chunks.end());
  std::vector<Bytes> plain;
  for (size_t i = 0; i < set.blocks.size(); ++i) plain.emplace_back(set.blocks[i]);
  writeSplit("s.qarc", b.SplitFrom(chunks, plain));
  auto r = extract(path("s.qarc"));
  EXPECT_EQ(r.out.find("Extracting: f (" + std::to_string(chunks.size()) + " chunk(s))\n") != std::string::npos, true)
      << r.out;
  EXPECT_EQ(ReadFileText(outPath("f")), noise);
}

TEST_F(ExtractTest, WholeRunFailureIsReturnedAfterTheFirstLine) {
  ArchiveBuilder b;
  b.password = "pw";
  b.AddFile("x", "x");
  auto r = extract(write("a.qarc", b.Container()), "bad");
  EXPECT_EQ(r.error, "failed to decrypt index: decryption failed: the password may be incorrect or the data corrupted");
  EXPECT_EQ(r.out, "Reading archive index...\n");
  EXPECT_FALSE(exists(dest_()));
}

TEST_F(ExtractTest, EmptyIndex) {
  ArchiveBuilder b;
  auto r = extract(write("a.qarc", b.Container()));
  EXPECT_EQ(r.out,
            "Reading archive index...\n"
            "Found 0 file entries. Grouping and starting extraction...\n"
            "\nExtraction complete.\n");
  EXPECT_EQ(r.summary.groups, 0u);
}

TEST_F(ExtractTest, ChecksumMismatchNamesTheBaseName) {
  ArchiveBuilder b;
  b.AddFile("dir/bad.txt", "content");
  b.AddFile("good.txt", "fine");
  b.entries[0].Checksum ^= 1;
  auto r = extract(write("a.qarc", b.Container()));
  EXPECT_EQ(r.out,
            "Reading archive index...\n"
            "Found 2 file entries. Grouping and starting extraction...\n"
            "Extracting: dir/bad.txt (1 chunk(s))\n"
            "ERROR extracting dir/bad.txt: checksum mismatch for file bad.txt\n"
            "Extracting: good.txt (1 chunk(s))\n"
            "\nExtraction complete.\n");
  EXPECT_EQ(r.summary.failed, 1u);
  EXPECT_FALSE(exists(outPath("dir")));
  EXPECT_EQ(ReadFileText(outPath("good.txt")), "fine");
}

// A split set whose block 1 is missing: files touching it fail, the others (and empty files) come back.
TEST_F(ExtractTest, MissingDataBlockFile) {
  ArchiveBuilder b;
  b.global = true;  // stored bytes are the contents, so the sizes below are the block sizes
  b.AddFile("a", std::string(3000, 'a'));
  b.AddFile("b", std::string(3000, 'b'));  // crosses into block 1
  b.AddFile("c", "");
  SplitSet set = b.Split(4096);
  ASSERT_EQ(set.blocks.size(), 2u);
  writeSplit("s.qarc", set);
  ASSERT_EQ(::unlink(path("s.qarc1").c_str()), 0);
  auto r = extract(path("s.qarc"));
  EXPECT_EQ(r.out,
            "Reading archive index...\n"
            "Found 4 file entries. Grouping and starting extraction...\n"
            "Extracting: a (1 chunk(s))\n"
            "Extracting: b (2 chunk(s))\n"
            "ERROR extracting b: data block not found: " + path("s.qarc1") + "\n"
            "Extracting: c (1 chunk(s))\n"
            "\nExtraction complete.\n");
  EXPECT_EQ(r.summary.groups, 3u);
  EXPECT_EQ(r.summary.failed, 1u);
  EXPECT_EQ(ReadFileText(outPath("a")), std::string(3000, 'a'));
  EXPECT_TRUE(exists(outPath("c")));
  EXPECT_FALSE(exists(outPath("b")));
}

// A selection loads only the blocks of its files: a lost block that no selected file needs goes unnoticed.
TEST_F(ExtractTest, SelectionLoadsOnlyTheBlocksItNeeds) {
  ArchiveBuilder b;
  b.global = true;
  b.AddFile("a", std::string(3000, 'a'));
  b.AddFile("b", std::string(3000, 'b'));  // crosses into block 1
  b.AddFile("c", "");
  writeSplit("s.qarc", b.Split(4096));
  ASSERT_EQ(::unlink(path("s.qarc1").c_str()), 0);
  std::ostringstream out;
  auto r = ExtractArchive(path("s.qarc"), dest_(), "", out, {.select = {"a", "c"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out.str(),
            "Reading archive index...\n"
            "Found 4 file entries. Grouping and starting extraction...\n"
            "Extracting: a (1 chunk(s))\n"
            "Extracting: c (1 chunk(s))\n"
            "\nExtraction complete.\n");
  EXPECT_EQ(r->groups, 2u);
  EXPECT_EQ(r->failed, 0u);
  EXPECT_EQ(test::ListTree(dest_()), (std::set<std::string>{"a", "c"}));
}

// A time that can't be set is a warning after the file's line: the file is restored and counts as no failure.
TEST_F(ExtractTest, ATimeThatCannotBeSetIsAWarning) {
  env_.destination.timeFailure = Error("chtimes somewhere: operation not permitted");
  ArchiveBuilder b;
  b.AddFile("a", "alpha");
  b.AddFile("dir/b", kBig);
  const std::string archive = write("a.qarc", b.Container());
  auto r = extract(archive);
  EXPECT_EQ(r.out,
            "Reading archive index...\n"
            "Found 2 file entries. Grouping and starting extraction...\n"
            "Extracting: a (1 chunk(s))\n"
            "Warning: Failed to restore the modification time of a: chtimes somewhere: operation not permitted\n"
            "Extracting: dir/b (1 chunk(s))\n"
            "Warning: Failed to restore the modification time of dir/b: chtimes somewhere: operation not permitted\n"
            "\nExtraction complete.\n");
  EXPECT_EQ(r.summary.failed, 0u);
  EXPECT_EQ(ReadFileText(outPath("a")), "alpha");
  EXPECT_EQ(ReadFileText(outPath("dir/b")), kBig);

  // Without times nothing is attempted, so nothing is reported.
  std::ostringstream out;
  auto quiet = ExtractArchive(archive, dest_(), "", out, {.select = {}, .restoreTimes = false});
  ASSERT_TRUE(quiet);
  EXPECT_EQ(out.str().find("Warning"), std::string::npos) << out.str();
}

// An empty file whose chunk names a block that was never written is still restored.
TEST_F(ExtractTest, ZeroLengthChunkNeedsNoBlock) {
  ArchiveBuilder b;
  b.password = "pw";
  b.AddFile("empty", "", 0600);
  SplitSet set = b.Split(4096);
  ASSERT_EQ(b.entries.size(), 1u);
  write("s.qarc", set.indexContainer);  // no block file at all
  auto r = extract(path("s.qarc"), "pw");
  EXPECT_EQ(r.summary.failed, 0u) << r.out;
  EXPECT_EQ(ReadFileText(outPath("empty")), "");
  EXPECT_EQ(modeOf(outPath("empty")), newFileMode(0600));
}

TEST_F(ExtractTest, ChunkRangeOutsideItsBlock) {
  for (bool global : {false, true}) {
    SCOPED_TRACE(global);
    ArchiveBuilder b;
    b.global = global;
    b.AddFile("ok", "fine");
    b.AddFile("past", "xyz");
    b.AddFile("wrap", "xyz");
    b.entries[1].DataSize = 1000;
    b.entries[2].DataOffset = ~0ull - 1;
    const uint64_t blockSize = b.stored.size();
    auto r = extract(write("a.qarc", b.Container()));
    const std::string block = std::to_string(blockSize);
    EXPECT_NE(r.out.find("ERROR extracting past: chunk range out of bounds: offset " +
                         std::to_string(b.entries[1].DataOffset) + ", size 1000, block of " + block + " bytes\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("ERROR extracting wrap: chunk range out of bounds: offset 18446744073709551614, size " +
                         std::to_string(b.entries[2].DataSize) + ", block of " + block + " bytes\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.summary.failed, 2u);
    EXPECT_EQ(ReadFileText(outPath("ok")), "fine");
  }
}

// The data block region of a single container is bounded by the file before anything is read.
TEST_F(ExtractTest, DataBlockRegionOutsideTheFile) {
  for (bool global : {false, true}) {
    SCOPED_TRACE(global);
    ArchiveBuilder b;
    b.global = global;
    b.AddFile("f", "some content");
    const Bytes good = b.Container();
    // A block said to end past the end of the file is read as far as the file goes: the file is all there.
    for (uint64_t fecDataOffset : {uint64_t(good.size()) + 1, uint64_t(~0ull)}) {
      Bytes bytes = good;
      StoreU64(bytes.data() + kFECDataOffsetAt, fecDataOffset);
      auto r = extract(write("a.qarc", bytes));
      EXPECT_EQ(r.summary.failed, 0u) << r.out;
      EXPECT_EQ(ReadFileText(outPath("f")), "some content");
    }
    // Index length pushed so far that the data block would start after its end.
    Bytes bytes = good;
    StoreU64(bytes.data() + kFECDataOffsetAt, HeaderSize);
    std::string p = write("a.qarc", bytes);
    auto r = extract(p);
    auto extent = DataBlockExtent(ReadFileIndex(p, "")->header);
    ASSERT_FALSE(extent);
    EXPECT_NE(r.out.find("ERROR extracting f: " + extent.error().message() + "\n"), std::string::npos) << r.out;
  }
}

TEST_F(ExtractTest, DamagedSealedDataBlockFailsEveryFileInIt) {
  ArchiveBuilder b;
  b.password = "pw";
  b.AddFile("a", "alpha");
  b.AddFile("b", "beta");
  b.AddFile("e", "");
  Bytes bytes = b.Container();
  bytes[HeaderSize + b.IndexBlock().size() + 5] ^= 0x40;  // nonce of the data block
  auto r = extract(write("a.qarc", bytes), "pw");
  const std::string why = "decryption failed: the password may be incorrect or the data corrupted";
  EXPECT_EQ(r.out,
            "Reading archive index...\n"
            "Found 3 file entries. Grouping and starting extraction...\n"
            "Extracting: a (1 chunk(s))\n"
            "ERROR extracting a: " + why + "\n"
            "Extracting: b (1 chunk(s))\n"
            "ERROR extracting b: " + why + "\n"
            "Extracting: e (1 chunk(s))\n"
            "\nExtraction complete.\n");
  EXPECT_EQ(r.summary.failed, 2u);
}

TEST_F(ExtractTest, DamagedFrames) {
  ArchiveBuilder b;
  b.AddFile("perfile", "hello hello hello hello");
  b.stored[b.stored.size() - 1] ^= 1;  // the file frame's checksum
  auto r = extract(write("a.qarc", b.Container()));
  EXPECT_NE(r.out.find("ERROR extracting perfile: CRC check failed\n"), std::string::npos) << r.out;

  ArchiveBuilder g;
  g.global = true;
  g.AddFile("global", "hello");
  Bytes bytes = g.Container();
  bytes[bytes.size() - FooterSize - 1] ^= 1;  // the block frame's checksum
  r = extract(write("g.qarc", bytes));
  EXPECT_NE(r.out.find("ERROR extracting global: CRC check failed\n"), std::string::npos) << r.out;
}

// A selection restores its files only, and a globally compressed block is decoded no further than they reach: damage
// beyond them (here the frame's checksum at the block's very end) never touches them, whether the block is read in
// one pass (files in the order of their bytes, as the writer lays them out) or through the block cache (an index
// that lists them in another order). Without a selection the same damage is every file's outcome.
TEST_F(ExtractTest, SelectionDecodesAGlobalBlockOnlyAsFarAsItNeeds) {
  for (bool inBlockOrder : {true, false}) {
    SCOPED_TRACE(inBlockOrder ? "one pass" : "block cache");
    for (bool checksumAltered : {false, true}) {
      ArchiveBuilder g;
      g.global = true;
      g.AddFile("first", "hello");
      g.AddFile("dir/rest", kBig);
      if (checksumAltered) g.entries[0].Checksum ^= 1;
      if (!inBlockOrder) std::swap(g.entries[0], g.entries[1]);
      Bytes bytes = g.Container();
      bytes[bytes.size() - FooterSize - 1] ^= 1;  // the block frame's checksum
      const std::string archive = write("g.qarc", bytes);

      std::filesystem::remove_all(dest_());
      auto all = extract(archive);
      EXPECT_NE(all.out.find("ERROR extracting dir/rest: CRC check failed\n"), std::string::npos) << all.out;
      EXPECT_EQ(all.out.find("ERROR extracting first: CRC check failed\n") != std::string::npos, checksumAltered)
          << all.out;

      std::filesystem::remove_all(dest_());
      std::ostringstream out;
      auto r = ExtractArchive(archive, dest_(), "", out, {.select = {"first"}});
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(out.str(), std::string("Reading archive index...\n"
                                       "Found 2 file entries. Grouping and starting extraction...\n"
                                       "Extracting: first (1 chunk(s))\n") +
                               (checksumAltered ? "ERROR extracting first: checksum mismatch for file first\n" : "") +
                               "\nExtraction complete.\n");
      EXPECT_EQ(r->groups, 1u);
      EXPECT_EQ(r->failed, checksumAltered ? 1u : 0u);
      EXPECT_TRUE(r->unmatched.empty());
      EXPECT_EQ(test::ListTree(dest_()), checksumAltered ? std::set<std::string>{} : std::set<std::string>{"first"});
    }
  }
}

// A global block of frames damaged in its middle frame: the files wholly in the other frames are restored (and
// checked by `test`) whether the block is read in one pass or through the block cache, the files with bytes in
// the damaged frame fail with the decoder's error; a file whose checksum is wrong in an intact frame keeps its checksum
// error.
TEST_F(ExtractTest, AGlobalBlockOfFramesGoesOnAfterADamagedFrame) {
  const size_t frame = 100 << 10;
  for (bool inBlockOrder : {true, false}) {
    for (bool damageFrameHeader : {false, true}) {
      SCOPED_TRACE(std::string(inBlockOrder ? "one pass" : "block cache") +
                   (damageFrameHeader ? ", frame header" : ", frame content"));
      ArchiveBuilder g;
      g.global = true;
      g.frameSize = frame;
      // a: frame 0; b: frames 0 and 1; c: frame 1; d: frames 1 and 2; e, f: frame 2.
      const std::vector<std::pair<std::string, size_t>> files = {
          {"a", 60 << 10}, {"b", 60 << 10}, {"c", 60 << 10}, {"d", 60 << 10}, {"e", 30 << 10}, {"f", 30 << 10}};
      std::map<std::string, std::string> contents;
      uint32_t seed = 1;
      for (const auto& [name, size] : files) {
        std::mt19937 rng(seed++);
        std::string text(size, ' ');
        for (char& ch : text) ch = char('a' + rng() % 3);
        contents[name] = text;
        g.AddFile(name, text);
      }
      g.entries[5].Checksum ^= 1;  // f: wrong in an intact frame
      if (!inBlockOrder) std::swap(g.entries[0], g.entries[4]);
      Bytes bytes = g.Container();
      // The data block starts after the header and index; frame 1 follows frame 0.
      const size_t data = HeaderSize + g.IndexBlock().size();
      size_t frame1 = data;
      {
        ZstdEncoder encoder(3);
        frame1 += encoder.Compress(ByteSpan(g.stored).first(frame)).size();
      }
      bytes[frame1 + (damageFrameHeader ? 0 : 200)] ^= 0x21;
      const std::string archive = write("g.qarc", bytes);

      std::filesystem::remove_all(dest_());
      const Run r = extract(archive);
      EXPECT_EQ(r.summary.failed, 4u) << r.out;
      EXPECT_EQ(test::ListTree(dest_()), (std::set<std::string>{"a", "e"})) << r.out;
      for (const char* name : {"a", "e"}) EXPECT_EQ(ReadFileText(outPath(name)), contents[name]);
      EXPECT_NE(r.out.find("ERROR extracting f: checksum mismatch for file f\n"), std::string::npos) << r.out;
      for (const char* name : {"b", "c", "d"}) {
        const std::string line = std::string("ERROR extracting ") + name + ": ";
        const size_t at = r.out.find(line);
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_NE(r.out.compare(at + line.size(), 17, "checksum mismatch"), 0) << r.out;  // the decoder's error
      }

      auto index = openFileIndex(archive, "");
      ASSERT_TRUE(index) << index.error().message();
      std::map<std::string, bool> checked;
      auto summary = CheckArchiveFiles(
          archive, *index, dir_,
          [&](const ChunkGroup& group, const Status& status) {
            checked[group.front()->Path.str()] = bool(status);
            return Ok();
          },
          env_);
      ASSERT_TRUE(summary) << summary.error().message();
      EXPECT_EQ(checked, (std::map<std::string, bool>{
                             {"a", true}, {"b", false}, {"c", false}, {"d", false}, {"e", true}, {"f", false}}));
    }
  }
}

TEST_F(ExtractTest, UnsafePathsAreRefusedAndNothingIsCreated) {
  using namespace std::string_literals;
  ArchiveBuilder b;
  const std::string unsafe[] = {"../x", "/abs", "", "a/../../x", "a\0b"s, ".", "a/..", "../out-evil/f"};
  for (const auto& p : unsafe) b.AddFile(p, "bad");
  b.AddFile("safe/ok", "ok");
  auto r = extract(write("a.qarc", b.Container()));
  EXPECT_EQ(r.summary.failed, std::size(unsafe));
  EXPECT_NE(r.out.find("ERROR extracting ../x: unsafe path: \"../x\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ERROR extracting \"a\\x00b\": unsafe path: \"a\\x00b\"\n"s), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ERROR extracting : unsafe path: \"\"\n"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFileText(outPath("safe/ok")), "ok");
  // Nothing but the archive and the destination's one file exist.
  std::vector<std::string> all;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir_)) all.push_back(e.path().generic_string());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{path("a.qarc"), dest_(), outPath("safe"), outPath("safe/ok")}));
}

TEST_F(ExtractTest, SymlinkAtDestinationIsReplacedNotFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX symbolic links";
#else
  write("target", AsBytes("precious"));
  ASSERT_EQ(::chmod(path("target").c_str(), 0600), 0);
  ASSERT_TRUE(fs::MakeDirs(dest_(), 0755));
  ASSERT_EQ(::symlink(path("target").c_str(), outPath("link").c_str()), 0);
  ASSERT_EQ(::symlink(path("absent").c_str(), outPath("dangling").c_str()), 0);
  ArchiveBuilder b;
  b.AddFile("link", "from archive", 0640);
  b.AddFile("dangling", "also from archive");
  auto r = extract(write("a.qarc", b.Container()));
  EXPECT_EQ(r.summary.failed, 0u) << r.out;
  EXPECT_EQ(ReadFileText(path("target")), "precious");
  EXPECT_EQ(modeOf(path("target")), 0600u);
  auto info = fs::Lstat(outPath("link"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, fs::FileType::Regular);
  EXPECT_EQ(ReadFileText(outPath("link")), "from archive");
  EXPECT_EQ(modeOf(outPath("link")), newFileMode(0640));
  EXPECT_FALSE(exists(path("absent")));
  EXPECT_EQ(ReadFileText(outPath("dangling")), "also from archive");
#endif
}

// Names below `dir` (itself followed when a link): directories end in "/", links are listed, never entered.
[[maybe_unused]] std::set<std::string> treeOf(const std::string& dir) {
  std::set<std::string> names;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string rel = e.path().lexically_relative(dir).string();
    names.insert(e.is_directory() && !e.is_symlink() ? rel + "/" : rel);
  }
  return names;
}

// Links planted below the destination, before the run or during it: no byte lands outside it, and a link met on the
// way to a file fails that file alone. The destination itself may be a link.
TEST_F(ExtractTest, LinksBelowTheDestinationAreNeverFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX symbolic links";
#else
  env_.spillThreshold = 1024;  // the large file streams through a temporary file
  struct Case {
    std::string name;
    std::vector<std::string> plantedDirs, links;  // links: "path=>target", target relative to the box
    std::vector<std::string> files;               // the archive's files, in order ("big" ones get kBig)
    std::string swapBefore;                       // file before whose creation "sub" becomes a link to "outside"
    std::vector<std::string> failed;              // "file: error" for the files that fail
    std::set<std::string> tree;                   // the destination afterwards
  } cases[] = {
      {"a link as a parent", {}, {"out/sub=>outside"}, {"ok", "sub/authorized_keys"}, "",
       {"sub/authorized_keys: refusing to follow symbolic link " + outPath("sub")}, {"ok", "sub"}},
      {"a link deeper down", {"out/a"}, {"out/a/b=>outside"}, {"ok", "a/b/c/f", "a/x"}, "",
       {"a/b/c/f: refusing to follow symbolic link " + outPath("a/b")}, {"ok", "a/", "a/b", "a/x"}},
      {"a parent swapped for a link during the run", {}, {}, {"sub/first", "sub/second", "sub/big"}, "sub/second",
       {}, {"sub", "sub.moved/", "sub.moved/first", "sub.moved/second", "sub.moved/big"}},
      {"the destination itself a link", {"real"}, {"out=>real"}, {"ok", "d/f"}, "", {}, {"ok", "d/", "d/f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(std::filesystem::create_directories(path("outside")));
    write("outside/authorized_keys", AsBytes("precious"));
    const std::set<std::string> outsideBefore = treeOf(path("outside"));
    for (const std::string& d : c.plantedDirs) ASSERT_TRUE(std::filesystem::create_directories(path(d)));
    if (!c.links.empty() && !c.links[0].starts_with("out=>")) std::filesystem::create_directories(dest_());
    for (const std::string& l : c.links) {
      const size_t arrow = l.find("=>");
      ASSERT_EQ(::symlink(path(l.substr(arrow + 2)).c_str(), path(l.substr(0, arrow)).c_str()), 0);
    }
    ArchiveBuilder b;
    for (const std::string& f : c.files) b.AddFile(f, f.ends_with("big") ? kBig : f);
    const std::string archive = write("a.qarc", b.Container());
    env_.destination.beforeWrite = [&](const std::string& destPath) {
      if (c.swapBefore.empty() || destPath != outPath(c.swapBefore)) return;
      std::filesystem::rename(outPath("sub"), outPath("sub.moved"));
      std::filesystem::create_directory_symlink(path("outside"), outPath("sub"));
    };
    auto r = extract(archive);
    EXPECT_EQ(r.summary.failed, c.failed.size()) << r.out;
    for (const std::string& f : c.failed) EXPECT_NE(r.out.find("ERROR extracting " + f + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(treeOf(path("outside")), outsideBefore);
    EXPECT_EQ(ReadFileText(path("outside/authorized_keys")), "precious");
    EXPECT_EQ(treeOf(dest_()), c.tree);
    if (!c.swapBefore.empty()) {
      EXPECT_EQ(ReadFileText(outPath("sub.moved/big")), kBig);
    }
  }
#endif
}

TEST_F(ExtractTest, ExistingFileIsOverwrittenAndKeepsItsBits) {
  ASSERT_TRUE(fs::MakeDirs(dest_(), 0755));
  write("out/f", AsBytes("old old old old"));
  std::filesystem::permissions(test::nativePath(outPath("f")), std::filesystem::perms(0604));
  ArchiveBuilder b;
  b.AddFile("f", "new", 0755);
  auto r = extract(write("a.qarc", b.Container()));
  EXPECT_EQ(r.summary.failed, 0u) << r.out;
  EXPECT_EQ(ReadFileText(outPath("f")), "new");
  EXPECT_EQ(modeOf(outPath("f")), onDisk(0604));
  // No temporary file is left beside it.
  auto entries = std::filesystem::directory_iterator(dest_());
  EXPECT_EQ(std::distance(begin(entries), end(entries)), 1);
}

TEST_F(ExtractTest, PermissionBits) {
  ArchiveBuilder b;
  b.AddFile("zero", "z", 0);
  b.AddFile("high", "h", 04751);
  b.AddFile("only-high", "o", 01000);
  auto r = extract(write("a.qarc", b.Container()));
  EXPECT_EQ(r.summary.failed, 0u) << r.out;
  EXPECT_EQ(modeOf(outPath("zero")), newFileMode(0644));
  EXPECT_EQ(modeOf(outPath("high")), newFileMode(0751));
  EXPECT_EQ(modeOf(outPath("only-high")), onDisk(0));  // not 0, so taken as given: its low nine bits are none
}

TEST_F(ExtractTest, DestinationErrorsArePerFile) {
  ArchiveBuilder b;
  b.AddFile("plain", "p");
  b.AddFile("plain/under", "u");  // its parent is a file
  b.AddFile("dir/x", "x");
  b.AddFile("dir", "a file over a directory");
  auto r = extract(write("a.qarc", b.Container()));
  EXPECT_NE(r.out.find("ERROR extracting plain/under: mkdir " + fs::Shown(outPath("plain")) + ": not a directory\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ERROR extracting dir: rename " + fs::Shown(outPath("dir")) + ": is a directory\n"),
            std::string::npos) << r.out;
  EXPECT_EQ(r.summary.failed, 2u);
}

// Groups go in order of first appearance; two groups with one Path: the first is restored, the later one is not
// written over it and fails.
TEST_F(ExtractTest, DuplicatePathsFirstGroupStays) {
  ArchiveBuilder b;
  b.AddFile("same", "first");
  b.AddFile("other", "o");
  b.AddFile("same", "second");
  auto r = extract(write("a.qarc", b.Container()));
  EXPECT_EQ(r.out,
            "Reading archive index...\n"
            "Found 3 file entries. Grouping and starting extraction...\n"
            "Extracting: same (1 chunk(s))\n"
            "Extracting: other (1 chunk(s))\n"
            "Extracting: same (1 chunk(s))\n"
            "ERROR extracting same: names the same file as same, extracted before it: not overwritten\n"
            "\nExtraction complete.\n");
  EXPECT_EQ(ReadFileText(outPath("same")), "first");
  EXPECT_EQ(r.summary.failed, 1u);
}

// Keys matched case-insensitively, first occurrence wins; records sharing a UUID form one group.
TEST_F(ExtractTest, HandMadeIndexKeys) {
  ArchiveBuilder b;
  b.AddFile("real", "payload");
  std::vector<CborPair> pairs = CborPairsOf(b.entries[0]);
  pairs.erase(pairs.begin());  // drop "path"
  pairs.insert(pairs.begin(), {"PATH", CborText("upper")});
  pairs.push_back({"path", CborText("lower")});  // skipped: Path is already filled
  pairs.push_back({"comment", CborText("ignored")});
  Bytes cbor = CborArrayOfMaps({pairs});
  Bytes bytes = ArchiveBuilder::Assemble(b.Header(), cbor, b.stored);
  bytes[kFileIndexCompressionAt] = 0;
  auto r = extract(write("a.qarc", bytes));
  EXPECT_EQ(r.summary.failed, 0u) << r.out;
  EXPECT_EQ(ReadFileText(outPath("upper")), "payload");
  EXPECT_FALSE(exists(outPath("lower")));
}

TEST_F(ExtractTest, GroupsByUuidWhenChunkGroupIdIsNot16Bytes) {
  ArchiveBuilder b;
  b.global = true;
  b.AddFile("f", "abcdef");
  FileEntry second = b.entries[0];
  b.entries[0].DataSize = 3;
  b.entries[0].ChunkGroupId = Bytes(15, 1);
  second.DataOffset = 3;
  second.DataSize = 3;
  second.ChunkIndex = 1;
  second.ChunkGroupId = Bytes(17, 2);
  second.Path = "ignored";
  b.entries.insert(b.entries.begin(), second);  // chunk 1 first in the index
  auto r = extract(write("a.qarc", b.Container()));
  EXPECT_EQ(r.out,
            "Reading archive index...\n"
            "Found 2 file entries. Grouping and starting extraction...\n"
            "Extracting: f (2 chunk(s))\n"
            "\nExtraction complete.\n");
  EXPECT_EQ(ReadFileText(outPath("f")), "abcdef");
}

// The destination is compared element by element: "out" does not admit "out-evil".
TEST_F(ExtractTest, SiblingDirectoryWithSharedPrefix) {
  ArchiveBuilder b;
  b.AddFile("../out-evil/x", "evil");
  auto r = extract(write("a.qarc", b.Container()));
  EXPECT_EQ(r.summary.failed, 1u);
  EXPECT_FALSE(exists(path("out-evil")));
}

}  // namespace
}  // namespace qarc::craft
