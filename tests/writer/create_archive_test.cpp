#ifndef _WIN32
#include <sys/stat.h>
#include <sys/time.h>
#endif

#include <thread>

#include "format/crc32.h"
#include "base/environment.h"
#include "writer/collect_files.h"
#include "writer/create.h"
#include "writer/keys.h"
#include "writer/single_writer.h"
#include "writer_test_util.h"

namespace qarc {
namespace {

using testing::B;
using testing::OpenContainer;
using testing::WriterTest;

class CreateTest : public WriterTest {
 protected:
  // 60 files of varied sizes (up to 300 KB) and contents, with paths that can't be read among them; `total` gets
  // the files' bytes.
  std::vector<FileToProcess> VariedFiles(uint64_t* total = nullptr) const {
    std::vector<FileToProcess> files;
    for (int i = 0; i < 60; ++i) {
      std::string name = std::to_string(i);
      name.insert(name.begin(), 'f');
      // Sizes grow by 997 bytes a file, from 0 for f0 to 59 * 997 = 58823 for f59, which makes
      // 1764690 bytes in all.
      std::string content(size_t(i) * 997 % 300000, char('a' + i % 26));
      // Every seventh byte is overwritten with the low byte of k * i, so a file is not one long
      // run of a single letter and misplaced pieces are more likely to show.
      for (size_t k = 0; k < content.size(); k += 7) content[k] = char(k * i);
      Write(name, content);
      // Adds to what the caller's counter already holds, so the counter has to start at zero.
      if (total) *total += content.size();
      files.push_back({P(name), name});
      // Holds for i = 4, 13, 22, 31, 40, 49 and 58: seven paths that were never written, each
      // right after a file that can be read.
      if (i % 9 == 4) files.push_back({P("missing") + std::to_string(i), "m"});  // read failures in between
    }
    return files;
  }
#ifndef _WIN32
  // Sets access and modification time to a whole second, so the stored ticks can be compared
  // exactly. lutimes changes a link itself and not its target.
  void SetMtime(const std::string& rel, int64_t sec) {
    struct timeval tv[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::lutimes(P(rel).c_str(), tv), 0);
  }
#endif
};

TEST_F(CreateTest, PrintsEveryFileInOrderAndWarnsAboutUnreadableOnes) {
#ifdef _WIN32
  GTEST_SKIP() << "FIFOs, POSIX links and permission bits";
#else
  Write("d/a.txt", "hello", 0640);
  Write("d/b.bin", std::string(100000, 'b'), 0755);
  Write("d/secret", "s", 0);
  Mkdir("d/sub");
  Write("d/sub/c", "");
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here: the
  // run has to turn the FIFO down instead of hanging on it.
  ASSERT_EQ(::mkfifo(P("d/fifo").c_str(), 0644), 0);
  Symlink(P("d/sub"), "d/to_dir");
  Symlink(P("gone"), "d/dangling");
  Symlink(P("d/a.txt"), "d/to_file");
  SetMtime("d/a.txt", 1700000000);
  Write("single", "direct");

  std::ostringstream out;
  Config config;
  config.KDFIterations = 1;
  ASSERT_TRUE(CreateQARCArchive(P("out.qarc"), {P("d"), P("missing"), P("single")}, config, out));
  // Mode 0 keeps the owner out but not root, so what is expected for d/secret, both in the output
  // and in the index, depends on who runs the test.
  const bool denied = PermissionsApply();
  // The missing input is reported before the "Collecting" line because inputs are gathered before
  // any file is read. A file's "Adding" line comes before its read is known to succeed, so a
  // failed file shows both that line and a warning.
  std::string expected = "Warning: Input path '" + P("missing") + "' does not exist and will be skipped.\n" +
                         "Collecting files and preparing data...\n" +
                         "Adding: d/a.txt\n"
                         "Adding: d/b.bin\n"
                         "Adding: d/dangling\n"
                         "Warning: Failed to read file " + P("d/dangling") + ": open " + P("d/dangling") +
                         ": no such file or directory\n" +
                         "Adding: d/fifo\n"
                         "Warning: Failed to read file " + P("d/fifo") + ": read " + P("d/fifo") +
                         ": not a regular file\n" +
                         "Adding: d/secret\n" +
                         (denied ? "Warning: Failed to read file " + P("d/secret") + ": open " + P("d/secret") +
                                       ": permission denied\n"
                                 : std::string()) +
                         "Adding: d/sub/c\n"
                         "Adding: d/to_dir\n"
                         "Warning: Failed to read file " + P("d/to_dir") + ": read " + P("d/to_dir") +
                         ": is a directory\n" +
                         "Adding: d/to_file\n"
                         "Adding: single\n"
                         "\nFile '" + P("out.qarc") + "' created successfully.\n";
  EXPECT_EQ(out.str(), expected);

  auto c = OpenContainer(P("out.qarc"));
  std::vector<std::string> paths;
  for (auto& e : c.entries) paths.push_back(e.Path.str());
  std::vector<std::string> want = {"d/a.txt", "d/b.bin", "d/sub/c", "d/to_file", "single"};
  // Position 2 is right after d/a.txt and d/b.bin, which keeps the list in the order of the walk.
  if (!denied) want.insert(want.begin() + 2, "d/secret");
  EXPECT_EQ(paths, want);

  // Field by field for the first file, and the link stored with its target's contents and mode.
  const FileEntry& a = c.entries[0];
  EXPECT_EQ(a.Type, "file");
  ASSERT_EQ(a.UUID.size(), 16u);
  // The high four bits of byte 6 hold the UUID version, here 4 for random, and the top two bits of
  // byte 8 hold the variant, binary 10.
  EXPECT_EQ(a.UUID[6] & 0xF0, 0x40);
  EXPECT_EQ(a.UUID[8] & 0xC0, 0x80);
  EXPECT_EQ(a.CreationTime, UnixTicksToNetTicks(1700000000));
  // Both time fields carry the modification time that SetMtime gave the file.
  EXPECT_EQ(a.ModificationTime, a.CreationTime);
  EXPECT_EQ(a.Permissions, 0640);
  EXPECT_EQ(a.Status, 0);
  EXPECT_EQ(a.OriginalFilename, "a.txt");
  EXPECT_EQ(a.UncompressedSize, 5u);
  EXPECT_EQ(a.Checksum, Crc32Compute(B("hello")));
  EXPECT_EQ(a.DataOffset, 0u);
  EXPECT_EQ(a.Compression, 1);
  EXPECT_EQ(a.BlockFileIndex, 0u);
  EXPECT_TRUE(a.ChunkGroupId.empty());
  EXPECT_EQ(a.ChunkIndex, 0u);
  EXPECT_EQ(a.TotalChunks, 0u);
  // Counted from the end, where "single" is last and d/to_file just before it, so the position
  // holds whether or not d/secret was readable.
  const FileEntry& link = c.entries[c.entries.size() - 2];
  EXPECT_EQ(link.OriginalFilename, "to_file");
  EXPECT_EQ(link.Permissions, 0640);
  EXPECT_EQ(link.Checksum, a.Checksum);

  // The data block is the entries' frames back to back; each opens to the file's contents.
  ByteSpan data = ByteSpan(c.file).subspan(HeaderSize + c.header.FileIndexLength,
                                           c.header.FECDataOffset - HeaderSize - c.header.FileIndexLength);
  // Each entry has to start where the previous one ended, and the final sum has to equal the size
  // of the block, so gaps, overlaps and trailing bytes all fail. The empty file adds 0 and leaves
  // the next offset where it was.
  uint64_t offset = 0;
  for (const FileEntry& e : c.entries) {
    EXPECT_EQ(e.DataOffset, offset) << e.Path;
    offset += e.DataSize;
    auto plain = ZstdDecompress(data.subspan(e.DataOffset, e.DataSize));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->size(), e.UncompressedSize);
    EXPECT_EQ(Crc32Compute(*plain), e.Checksum);
  }
  EXPECT_EQ(offset, data.size());
  // This is d/sub/c, one place further on when d/secret was stored. An empty file gets no frame at
  // all, hence a stored size of 0, and the CRC-32 of no bytes is 0.
  const FileEntry& empty = c.entries[denied ? 2 : 3];
  EXPECT_EQ(empty.UncompressedSize, 0u);
  EXPECT_EQ(empty.Checksum, 0u);
  EXPECT_EQ(empty.DataSize, 0u);
#endif
}

// In global mode the contents are joined first and compressed as one block, so entries are marked
// uncompressed and their offsets count bytes of the decompressed block.
TEST_F(CreateTest, GlobalModeStoresRawContents) {
  Write("a", "first");
  Write("b", "");
  Write("c", "third");
  std::ostringstream out;
  Config config;
  config.GlobalCompression = true;
  ASSERT_TRUE(CreateQARCArchive(P("g.qarc"), {P("a"), P("b"), P("c")}, config, out));
  EXPECT_EQ(out.str(), "Collecting files and preparing data...\nAdding: a\nAdding: b\nAdding: c\n"
                       "\nApplying global compression...\n\nFile '" + P("g.qarc") + "' created successfully.\n");
  auto c = OpenContainer(P("g.qarc"));
  ASSERT_EQ(c.entries.size(), 3u);
  auto data = ZstdDecompress(ByteSpan(c.file).subspan(HeaderSize + c.header.FileIndexLength,
                                                      c.header.FECDataOffset - HeaderSize - c.header.FileIndexLength));
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, B("firstthird"));
  EXPECT_EQ(c.header.GlobalCompression, 1);
  // "first" fills bytes 0 to 4. The empty b then starts at 5 with no length, so c starts at 5 too.
  uint64_t offsets[] = {0, 5, 5}, sizes[] = {5, 0, 5};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(c.entries[i].Compression, 0);
    EXPECT_EQ(c.entries[i].DataOffset, offsets[i]);
    EXPECT_EQ(c.entries[i].DataSize, sizes[i]);
  }
}

// The worker pool may read ahead in any interleaving; entries, stored bytes and the UUID draws must be those of a
// one-file-at-a-time run.
TEST_F(CreateTest, ThreadedCollectionEqualsSequentialCollection) {
  const std::vector<FileToProcess> files = VariedFiles();
  for (bool global : {false, true}) {
    Config config;
    config.GlobalCompression = global;
    using Collected = std::tuple<std::string, std::vector<FileEntry>, Bytes, bool>;  // lines, index, data, spilled
    auto run = [&](CollectLimits limits, Collected& collected) {
      env_.random = test::SeededRandom(7);
      std::ostringstream out;
      auto r = collectFiles(files, config, env_, out, P("out.qarc"), limits);
      ASSERT_TRUE(r);
      Bytes stored(r->storedData.size());
      EXPECT_TRUE(r->storedData.ReadAt(0, stored));
      collected = std::make_tuple(out.str(), r->fileIndex.Entries(), std::move(stored), r->storedData.spilled());
    };
    Collected seq, par, spill;
    run({.threads = 1, .maxFilesAhead = 1, .maxBytesAhead = 0}, seq);
    run({.threads = 4, .maxFilesAhead = 5, .maxBytesAhead = 400000}, par);
    // Files above half the threshold are streamed in pieces by the consumer and the stored data spills to a
    // scratch file: neither may change a byte.
    env_.spillThreshold = 32 << 10;
    run({.threads = 2, .maxFilesAhead = 3, .maxBytesAhead = 100000}, spill);
    env_.spillThreshold = kDefaultSpillThreshold;
    if (HasFatalFailure()) return;
    auto& [seqOut, seqIndex, seqData, seqSpilled] = seq;
    auto& [parOut, parIndex, parData, parSpilled] = par;
    auto& [spillOut, spillIndex, spillData, spilled] = spill;
    EXPECT_FALSE(seqSpilled);
    EXPECT_TRUE(spilled);  // the files' bytes pass the threshold: stored in the scratch file from the first
    EXPECT_EQ(seqOut, parOut);
    EXPECT_EQ(seqOut, spillOut);
    EXPECT_EQ(seqIndex, parIndex);
    EXPECT_EQ(seqIndex, spillIndex);
    EXPECT_EQ(seqData, parData);
    EXPECT_EQ(seqData, spillData);
    EXPECT_EQ(seqIndex.size(), 60u);
  }
}

// A single container's global block compressed while the files are read is the block compressed after them, byte
// for byte: frames cut at the same places (one frame ending where the data ends, the last one shorter), files
// streamed through the stored data and both buffers spilled, sealed or not.
TEST_F(CreateTest, FramesCompressedWhileCollectingGiveTheSameContainer) {
  uint64_t total = 0;
  const std::vector<FileToProcess> files = VariedFiles(&total);
  struct Row {
    const char* name;
    uint64_t frameSize;
    uint64_t spillThreshold;
    bool sealed;
  };
  // The data is 1764690 bytes long. Frames of 64 KiB give 26 full ones and a last one of 60754
  // bytes; a frame size of exactly the total must not add an empty frame at the end, and one byte
  // more must still close the frame when the data runs out.
  const Row rows[] = {
      {"frames of 64 KiB", 64 << 10, kDefaultSpillThreshold, false},
      {"one frame, ending with the data", total, kDefaultSpillThreshold, false},
      {"one frame, longer than the data", total + 1, kDefaultSpillThreshold, false},
      {"streamed files, spilled buffers", 100 << 10, 48 << 10, false},
      {"sealed", 64 << 10, 48 << 10, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Config config;
    config.GlobalCompression = true;
    // The commas make this one statement, so all three settings depend on the row being sealed.
    if (row.sealed) config.EncryptionMode = 1, config.ReadPassword = "pw", config.KDFIterations = 1;
    env_.globalFrameSize = row.frameSize;
    env_.spillThreshold = row.spillThreshold;
    env_.clock = Clock([] { return int64_t(1600000000); });
    auto make = [&](const std::string& name, bool ahead, std::string& lines) {
      // One seed covers the whole run: collecting draws first, then the key set-up, then the
      // writer. Compressing ahead must therefore draw nothing extra, or the containers would
      // differ.
      env_.random = test::SeededRandom(11);
      std::ostringstream out;
      // The last argument is the frame size for compressing while reading; 0 leaves the
      // compression to the writer.
      auto collected = collectFiles(files, config, env_, out, P(name), {}, {}, false, ahead ? row.frameSize : 0);
      ASSERT_TRUE(collected);
      EXPECT_EQ(collected->frames.has_value(), ahead);
      if (ahead) {
        // The bytes have gone into the frames, so nothing is left for the writer to compress.
        EXPECT_EQ(collected->storedData.size(), 0u);
      }
      auto file = CreateContainerFile(P(name), 0644);
      ASSERT_TRUE(file);
      const KeyMaterial keys = SetUpKeys(config, env_.random);
      ASSERT_TRUE(writeSingleArchive(std::move(*file), P(name), collected->fileIndex,
                                     std::move(collected->storedData), config, keys, env_, out,
                                     std::move(collected->frames)));
      lines = out.str();
    };
    std::string after, ahead;
    make("after.qarc", false, after);
    make("ahead.qarc", true, ahead);
    if (HasFatalFailure()) return;
    EXPECT_EQ(Read(P("after.qarc")), Read(P("ahead.qarc")));
    // The closing line names the container, which differs between the two runs, so only the text
    // before it is compared. The read warnings spell "file" in lower case and don't end the
    // comparison early.
    EXPECT_EQ(after.substr(0, after.find("File '")), ahead.substr(0, ahead.find("File '")));
  }
  env_ = Environment();
}

// Sealed under "pw" (one KDF iteration), with parity at `level`.
Config sealedWithParity(uint8_t level) {
  Config config;
  config.EncryptionMode = 1;
  config.ReadPassword = "pw";
  config.KDFIterations = 1;
  config.FECScheme = 1;
  config.FECLevel = level;
  return config;
}

TEST_F(CreateTest, SameSeedAndClockGiveTheSameContainer) {
  Write("d/x", std::string(5000, 'x'));
  Write("d/y", "why");
  const Config config = sealedWithParity(5);
  env_.clock = Clock([] { return int64_t(1600000000); });
  for (const char* name : {"one.qarc", "two.qarc"}) {
    env_.random = test::SeededRandom(42);
    std::ostringstream out;
    ASSERT_TRUE(CreateQARCArchive(P(name), {P("d")}, config, out, {}, env_));
  }
  // The two runs differ only in the output path, so the path must leave no trace in the container.
  EXPECT_EQ(Read(P("one.qarc")), Read(P("two.qarc")));
}

// Nothing of a run's environment is global: two creations on two threads, each with its own clock, random source
// and spill threshold, give the containers each gives alone.
TEST_F(CreateTest, RunsWithTheirOwnEnvironmentsGoSideBySide) {
  std::string big(300000, 'b');
  for (size_t k = 0; k < big.size(); k += 3) big[k] = char(k * 7);
  Write("d/big", big);
  Write("d/small", "small");
  const Config config = sealedWithParity(5);
  auto environment = [](int run) {
    Environment env;
    env.random = test::SeededRandom(uint64_t(100 + run));
    env.clock = Clock([run] { return int64_t(1600000000 + run); });
    // With a threshold of 4096 the 300000 bytes of d/big are streamed, while the other run keeps
    // the default. The two threads thus take different paths through the code at the same time.
    env.spillThreshold = run == 0 ? 4096 : kDefaultSpillThreshold;  // run 0 streams and spills
    return env;
  };
  // What a run changes is local to the call; the threads share only the constant config and the
  // input files, which they just read. The containers are written beside "d", so an earlier one is
  // never picked up as an input.
  auto create = [&](const std::string& name, int run) {
    std::ostringstream out;
    CreateOptions options;
    options.quiet = true;
    EXPECT_TRUE(CreateQARCArchive(P(name), {P("d")}, config, out, options, environment(run)));
  };
  create("alone0.qarc", 0);
  create("alone1.qarc", 1);
  std::thread first([&] { create("together0.qarc", 0); });
  std::thread second([&] { create("together1.qarc", 1); });
  first.join();
  second.join();
  EXPECT_EQ(Read(P("together0.qarc")), Read(P("alone0.qarc")));
  EXPECT_EQ(Read(P("together1.qarc")), Read(P("alone1.qarc")));
  // Guards the two checks above: if the environments were ignored, all four containers could be
  // equal and those checks would still pass.
  EXPECT_NE(Read(P("alone0.qarc")), Read(P("alone1.qarc")));
}

TEST_F(CreateTest, AllReadsFailedStillGivesAValidEmptyContainer) {
#ifdef _WIN32
  GTEST_SKIP() << "FIFOs and POSIX links";
#else
  Mkdir("d");
  // A dangling link is still listed as an input, so the run gets past the check for having found
  // no files and fails only when it reads.
  Symlink(P("gone"), "d/dangling");
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  Config config;
  config.EncryptionMode = 1;
  config.ReadPassword = "pw";
  config.KDFIterations = 1;
  config.FECScheme = 1;
  config.FECLevel = 10;
  std::ostringstream out;
  ASSERT_TRUE(CreateQARCArchive(P("e.qarc"), {P("d"), P("fifo")}, config, out));
  auto header = MainHeader::Decode(Read(P("e.qarc")));
  ASSERT_TRUE(header);
  // The key set-up ran: the salt is there and opens the index.
  SecretKey key = DeriveKey("pw", header->ReadSalt, 1);
  auto c = OpenContainer(P("e.qarc"), &key);
  EXPECT_TRUE(c.entries.empty());
  // 0xF6 is null in CBOR: an index without entries is written as null and not as an empty array.
  EXPECT_EQ(c.indexCbor, Bytes{0xF6});
  // An empty data block is sealed all the same, leaving a nonce and a tag with no ciphertext
  // between them.
  EXPECT_EQ(c.header.FECDataOffset - HeaderSize - c.header.FileIndexLength, AESNonceSize + AESTagSize);
  EXPECT_EQ(c.header.FECDataLength, 25u);  // parity of the 28-byte sealed empty payload at level 10 (s = 1)
#endif
}

}  // namespace
}  // namespace qarc
