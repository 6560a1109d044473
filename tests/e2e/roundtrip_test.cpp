// Round trips through the built binary: create, then extract, every file compared byte for byte with its bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "reader/extract.h"
#include "test_util.h"
#include "writer/create.h"
#include "writer/keys.h"
#include "writer/single_writer.h"
#include "writer/write_at.h"

namespace qarc {
namespace {

using test::Outcome;
using test::ReadFileText;

// Writes the data first and sets the bits afterwards, so a file can be made read-only once its
// content is in place. The bits replace whatever the umask left at creation, so the inputs carry
// exactly the listed modes on POSIX whoever runs the suite.
void spill(const std::string& path, const std::string& data, uint32_t mode) {
  test::WriteFileMakingDirs(path, data);
  std::filesystem::permissions(test::nativePath(path), std::filesystem::perms(mode),
                               std::filesystem::perm_options::replace);
}

// Lstat looks at the path itself, not at a link's target. A path that can't be read gives ~0u,
// which matches no value of restoredMode, so a missing file fails the comparison.
uint32_t modeOf(const std::string& p) {
  auto info = fs::Lstat(p);
  return info ? info->mode : ~0u;
}

// The bits a file stored with `mode` comes back with: under the umask on POSIX; on Windows only the owner-write bit
// counts (read-only or not).
uint32_t restoredMode(uint32_t mode) {
#ifdef _WIN32
  // So 0755 and 0604 both come back as 0666, and 0444 stays 0444.
  return (mode & 0200) ? 0666 : 0444;
#else
  // For example, 0644 under umask 077 comes back as 0600, while under 022 it is unchanged.
  return mode & ~fs::Umask();
#endif
}

class RoundTripTest : public ::testing::Test {
 protected:
  // Builds the input tree once for the whole suite. The tests share this directory and the map
  // describing it, so each must leave tree/ alone and use archive and output names of its own.
  static void SetUpTestSuite() {
    scratch_.emplace("e2e");
    root_ = scratch_->path();
    // A fixed seed gives the same bytes, and so the same block layout, on every run.
    std::mt19937_64 rng(42);
    std::string noise(1300 * 1024, '\0');  // incompressible, so a 1 MB split needs two blocks even per file
    for (char& c : noise) c = char(rng());
    std::string text;
    // Numbered lines that compress well, in contrast to the noise; the text ends with the first
    // whole line that reaches 200 KiB.
    for (int i = 0; text.size() < 200 * 1024; ++i) text += "line " + std::to_string(i * 31 % 977) + " of the middle file\n";
    // The modes differ on purpose, so bits that are lost or mixed up between files show. Two files
    // are empty, one at the top and one in a subdirectory, because they have an entry but no data.
    files_ = {
        {"tree/big.bin", {noise, 0644}},          {"tree/empty1", {"", 0600}},
        {"tree/exec.sh", {"#!/bin/sh\necho hi\n", 0755}}, {"tree/ro.txt", {"read only", 0444}},
        {"tree/sub/deep/text.txt", {"deep text", 0640}}, {"tree/sub/empty2", {"", 0644}},
        {"tree/sub/mid.dat", {text, 0604}},
    };
    for (const auto& [rel, f] : files_) spill(root_ + "/" + rel, f.first, f.second);
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  // Runs the binary in the suite's directory with `args` split at spaces.
  static Outcome run(const std::string& args) {
    // There is no quoting: an argument containing a space can't be passed this way, and repeated
    // spaces add no empty arguments.
    std::vector<std::string> argv;
    std::istringstream words(args);
    for (std::string w; words >> w;) argv.push_back(w);
    return test::RunQarc(argv, {.workDir = root_});
  }

  // Every gathered file is back under `dest` with its content and its permission bits (under the umask).
  static void expectTreeRestored(const std::string& dest, const std::vector<std::string>& skip = {}) {
    // Entries in `skip` must be spelled like the map's keys, with the leading "tree/", or they are
    // still checked.
    for (const auto& [rel, f] : files_) {
      if (std::find(skip.begin(), skip.end(), rel) != skip.end()) continue;
      std::string p = root_ + "/" + dest + "/" + rel;
      EXPECT_EQ(ReadFileText(p), f.first) << p;
      EXPECT_EQ(modeOf(p), restoredMode(f.second)) << p;
    }
  }

  // Holds only for unsplit archives, where each file, even an empty one, is reported with one
  // chunk. The order of the lines is the map's sorted order.
  static std::string expectedSingleOutput() {
    std::string s = "Reading archive index...\nFound " + std::to_string(files_.size()) +
                    " file entries. Grouping and starting extraction...\n";
    for (const auto& [rel, f] : files_) s += "Extracting: " + rel + " (1 chunk(s))\n";
    return s + "\nExtraction complete.\n";
  }

  static inline std::optional<test::ScratchDir> scratch_;
  static inline std::string root_;
  static inline std::map<std::string, std::pair<std::string, uint32_t>> files_;  // ordered as the walk gathers them
};

// Sixteen archives, c0 to c15, with split changing fastest: c5 is per-file, sealed, without parity
// and split.
TEST_F(RoundTripTest, EveryCombination) {
  int n = 0;
  for (bool global : {false, true})
    for (bool password : {false, true})
      for (int fec : {0, 10})
        for (bool split : {false, true}) {
          std::string name = "c";  // appended: g++ 12 warns (-Wrestrict) wrongly on "c" + std::to_string(…)
          name += std::to_string(n++);
          SCOPED_TRACE(name + (global ? " global" : " per-file") + (password ? " sealed" : "") + " fec=" +
                       std::to_string(fec) + (split ? " split=1MB" : ""));
          std::string create = "create -o " + name + ".qarc" + (global ? " -gc" : "") + (password ? " -p pw" : "") +
                               " -fl " + std::to_string(fec) + (split ? " --split 1MB" : "") + " tree";
          Outcome c = run(create);
          // A failed creation ends the whole test, since extraction would have nothing to work on.
          ASSERT_EQ(c.status, 0) << c.out << c.err;
          Outcome x = run("extract -o " + name + "-out" + (password ? " -p pw " : " ") + name + ".qarc");
          EXPECT_EQ(x.status, 0) << x.out << x.err;
          EXPECT_EQ(x.err, "");
          if (!split) {
            EXPECT_EQ(x.out, expectedSingleOutput());
          } else {
            // Chunk counts of the smaller files depend on where blocks end, so any count from 1 up
            // is accepted. The path class has no capitals, hyphens or underscores; an input with
            // such a name would not be counted.
            std::regex line(R"(Extracting: tree/[a-z/0-9.]+ \([1-9][0-9]* chunk\(s\)\)\n)");
            std::string rest = x.out;
            size_t lines = 0;
            for (std::smatch m; std::regex_search(rest, m, line); rest = m.suffix()) ++lines;
            EXPECT_EQ(lines, files_.size()) << x.out;
            EXPECT_TRUE(x.out.starts_with("Reading archive index...\nFound ")) << x.out;
            EXPECT_TRUE(x.out.ends_with("\nExtraction complete.\n")) << x.out;
            // big.bin comes first and its 1300 KiB can't fit in one 1 MB block, so its count is
            // fixed at two in both compression modes.
            EXPECT_NE(x.out.find("Extracting: tree/big.bin (2 chunk(s))\n"), std::string::npos) << x.out;
          }
          expectTreeRestored(name + "-out");
        }
}

// A wrong password shows only when the index is decrypted, after the first progress line; a
// missing archive is refused before the destination directory is made.
TEST_F(RoundTripTest, WrongPasswordAndMissingArchive) {
  ASSERT_EQ(run("create -o sealed.qarc -p right tree").status, 0);
  Outcome x = run("extract -o wrong-out -p wrong sealed.qarc");
  EXPECT_EQ(x.status, 1);
  EXPECT_EQ(x.out, "Reading archive index...\n");
  EXPECT_EQ(x.err,
            "\nAn unexpected error occurred during extraction: failed to decrypt index: decryption failed: the "
            "password may be incorrect or the data corrupted\n");
  Outcome m = run("extract -o missing-out nothing.qarc");
  EXPECT_EQ(m.status, 1);
  EXPECT_EQ(m.err, "Error: Input archive not found: nothing.qarc\n");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/missing-out"));
}

TEST_F(RoundTripTest, EmptyIndex) {
  std::ostringstream progress;
  Config config;
  // Calls the writer directly with no entries and no data, so the index is empty without going
  // through the create command.
  auto s = writeSingleAt(root_ + "/empty.qarc", {}, {}, config, KeyMaterial{}, progress);
  ASSERT_TRUE(s) << s.error().message();
  Outcome x = run("extract -o empty-out empty.qarc");
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(x.out,
            "Reading archive index...\nFound 0 file entries. Grouping and starting extraction...\n"
            "\nExtraction complete.\n");
  // The destination is created even though nothing is written into it.
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/empty-out"));
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/empty-out"));
}

// The last block file of a split set is gone: its files fail, the others come back, and the run exits 1.
TEST_F(RoundTripTest, SplitSetMissingItsLastBlock) {
  ASSERT_EQ(run("create -o part.qarc --split 1MB tree").status, 0);
  // The index is read before the block is removed, because it tells which block is last and which
  // files depend on it.
  auto index = ReadFileIndex(root_ + "/part.qarc", "");
  ASSERT_TRUE(index) << index.error().message();
  uint32_t last = 0;
  for (const FileEntry& e : index->entries) last = std::max(last, e.BlockFileIndex);
  // With a single block no other file could survive, and the test would prove nothing about
  // partial recovery.
  ASSERT_GE(last, 1u);
  std::string lastBlock = "part.qarc" + std::to_string(last);
  ASSERT_TRUE(std::filesystem::remove(root_ + "/" + lastBlock));

  std::vector<std::string> failing;  // files with a non-empty chunk in the lost block
  // A file split over blocks has several entries with the same path, so paths are collected once.
  // Entries without data need no block, and empty files are therefore expected back.
  for (const FileEntry& e : index->entries)
    if (e.BlockFileIndex == last && e.DataSize > 0 &&
        std::find(failing.begin(), failing.end(), e.Path) == failing.end())
      failing.push_back(e.Path.str());
  ASSERT_FALSE(failing.empty());

  Outcome x = run("extract -o part-out part.qarc");
  EXPECT_EQ(x.status, 1);
  for (const std::string& path : failing)
    EXPECT_NE(x.out.find("ERROR extracting " + path + ": data block not found: " + lastBlock + "\n"), std::string::npos)
        << x.out;
  // The total counts files, not chunks, which is why the list above must hold no duplicates.
  EXPECT_EQ(x.err, "Error: " + std::to_string(failing.size()) + " of " + std::to_string(files_.size()) +
                       " file(s) could not be extracted.\n");
  expectTreeRestored("part-out", failing);
  // This also covers a file whose earlier chunk is still available: no partial output may remain
  // under its name.
  for (const std::string& path : failing) EXPECT_FALSE(std::filesystem::exists(root_ + "/part-out/" + path));
}

// -q leaves out the per-file lines and nothing else; the archive and the restored tree are the same.
TEST_F(RoundTripTest, QuietLeavesOutThePerFileLines) {
  // Creation uses the short option and extraction below the long one, so both spellings are
  // exercised.
  Outcome made = run("create -q -o quiet.qarc tree");
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "Collecting files and preparing data...\n\nFile 'quiet.qarc' created successfully.\n");
  Outcome back = run("extract --quiet -o quiet-out quiet.qarc");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out, "Reading archive index...\nFound " + std::to_string(files_.size()) +
                          " file entries. Grouping and starting extraction...\n\nExtraction complete.\n");
  expectTreeRestored("quiet-out");
}

}  // namespace
}  // namespace qarc
