// A globally compressed container of three frames (72 MiB of files, frames of 32 MiB) damaged at the start of its
// middle frame, driving the built binary: `extract` restores every file of the other frames byte for byte and fails
// the middle frame's files, without parity and with parity damaged beyond repair; a sealed block fails its tag as a
// whole and restores nothing; a block written as one frame gives back the files before the damage only.
#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/environment.h"
#include "format/header.h"
#include "reader/index_reader.h"
#include "test_util.h"
#include "writer/create.h"

namespace qarc {
namespace {

using test::ReadFileText;
using test::RunQarc;

constexpr size_t kFiles = 72;
constexpr size_t kFileSize = size_t(1) << 20;  // 32 files a frame

std::string Name(size_t i) {
  std::string n = std::to_string(i);
  return "in/f" + std::string(3 - n.size(), '0') + n;
}

std::string LastLine(const std::string& text) {
  const size_t end = text.size() - (text.ends_with('\n') ? 1 : 0);
  const size_t start = text.rfind('\n', end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

class GlobalFramesTest : public test::ScratchTest {
 protected:
  void SetUp() override {
    std::mt19937 rng(9);
    for (size_t i = 0; i < kFiles; ++i) {
      std::string text(kFileSize, ' ');
      for (char& c : text) c = char('a' + rng() % 6);
      test::WriteFileMakingDirs(path(Name(i)), text);
    }
  }

  // The stored offsets at which each frame of the container's data block begins.
  std::vector<uint64_t> FrameStarts(const std::string& archive, const std::string& bytes) {
    auto index = openFileIndex(archive, "");
    EXPECT_TRUE(index) << index.error().message();
    if (!index) return {};
    const uint64_t start = index->header.FileIndexOffset + index->header.FileIndexLength;
    const uint64_t end = index->header.FECDataOffset;
    std::vector<uint64_t> starts;
    for (uint64_t at = start; at < end;) {
      starts.push_back(at);
      const size_t n = ZSTD_findFrameCompressedSize(bytes.data() + at, end - at);
      if (ZSTD_isError(n)) break;
      at += n;
    }
    return starts;
  }

  // Damages `length` bytes from `at`, writes the result beside, tests and extracts it; returns the failed files by
  // number.
  std::vector<size_t> ExtractDamaged(const std::string& archive, uint64_t at, uint64_t length, int wantStatus,
                                     const std::vector<std::string>& password = {}) {
    std::string bytes = ReadFileText(archive);
    for (uint64_t i = at; i < at + length; ++i) bytes[i] = char(~bytes[i]);
    const std::string damaged = archive + ".damaged";
    test::WriteFile(damaged, bytes);

    std::vector<std::string> args = {"test"};
    args.insert(args.end(), password.begin(), password.end());
    args.push_back(damaged);
    const auto tested = RunQarc(args);
    EXPECT_EQ(tested.status, 1) << tested.out;

    const std::string dest = path("x-" + fs::Base(archive));
    args = {"x", "-q", "-o", dest};
    args.insert(args.end(), password.begin(), password.end());
    args.push_back(damaged);
    const auto extracted = RunQarc(args);
    EXPECT_EQ(extracted.status, wantStatus) << extracted.out << extracted.err;
    std::vector<size_t> failed;
    for (size_t i = 0; i < kFiles; ++i) {
      const bool ok = fs::Lstat(dest + "/" + Name(i)).has_value();
      if (!ok) {
        failed.push_back(i);
        EXPECT_NE(extracted.out.find("ERROR extracting " + Name(i) + ": "), std::string::npos) << i;
      } else {
        EXPECT_TRUE(ReadFileText(dest + "/" + Name(i)) == ReadFileText(path(Name(i)))) << i;
      }
    }
    // `test` finds the same files damaged.
    EXPECT_NE(tested.out.find("Files: " + std::to_string(kFiles) + " checked, " + std::to_string(failed.size()) +
                              " damaged\n"),
              std::string::npos)
        << tested.out;
    if (!failed.empty()) {
      EXPECT_EQ(LastLine(extracted.err), "Error: " + std::to_string(failed.size()) + " of " +
                                             std::to_string(kFiles) + " file(s) could not be extracted.");
    }
    return failed;
  }

  std::string Create(const std::string& name, std::vector<std::string> options) {
    const std::string archive = path(name);
    std::vector<std::string> args = {"c", "-q", "-o", archive};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("in");
    const auto made = RunQarc(args, {.workDir = dir_});
    EXPECT_EQ(made.status, 0) << made.err;
    return archive;
  }
};

std::vector<size_t> Range(size_t from, size_t to) {
  std::vector<size_t> r;
  for (size_t i = from; i < to; ++i) r.push_back(i);
  return r;
}

TEST_F(GlobalFramesTest, TheFilesOfIntactFramesAreRestored) {
  for (const std::vector<std::string>& options : {std::vector<std::string>{"-gc"}, {"-gc", "-fl", "1"}}) {
    SCOPED_TRACE(options.size() == 1 ? "no parity" : "parity damaged beyond repair");
    const std::string archive = Create(options.size() == 1 ? "plain.qarc" : "fl1.qarc", options);
    const std::string bytes = ReadFileText(archive);
    const std::vector<uint64_t> starts = FrameStarts(archive, bytes);
    ASSERT_EQ(starts.size(), 3u);
    // Level 1 corrects one damaged shard per column: 1 MiB lies in about nine.
    EXPECT_EQ(ExtractDamaged(archive, starts[1], 1 << 20, 1), Range(32, 64));
  }
}

// The seal covers the block as a whole: a damaged byte anywhere fails its tag, and no byte of it is used.
TEST_F(GlobalFramesTest, ASealedBlockThatFailsItsTagRestoresNothing) {
  const std::string archive = Create("sealed.qarc", {"-gc", "-p", "pw"});
  auto index = openFileIndex(archive, "pw");
  ASSERT_TRUE(index);
  const uint64_t start = index->header.FileIndexOffset + index->header.FileIndexLength;
  const uint64_t middle = start + (index->header.FECDataOffset - start) / 2;
  EXPECT_EQ(ExtractDamaged(archive, middle, 64 << 10, 1, {"-p", "pw"}), Range(0, kFiles));
}

// A block written as one frame, as before frames: the files before the damage, none after it.
TEST_F(GlobalFramesTest, ABlockOfOneFrameGivesBackTheFilesBeforeTheDamage) {
  Config config;
  config.GlobalCompression = true;
  Environment env;
  env.globalFrameSize = uint64_t(1) << 40;
  std::ostringstream out;
  const std::string archive = path("one.qarc");
  ASSERT_TRUE(CreateQARCArchive(archive, {path("in")}, config, out, {.exclude = {}, .quiet = true}, env));
  const std::string bytes = ReadFileText(archive);
  const std::vector<uint64_t> starts = FrameStarts(archive, bytes);
  ASSERT_EQ(starts.size(), 1u);
  auto index = openFileIndex(archive, "");
  ASSERT_TRUE(index);
  const uint64_t middle = starts[0] + (index->header.FECDataOffset - starts[0]) / 2;
  const std::vector<size_t> failed = ExtractDamaged(archive, middle, 64 << 10, 1);
  ASSERT_FALSE(failed.empty());
  EXPECT_GT(failed.front(), 20u);
  EXPECT_EQ(failed, Range(failed.front(), kFiles));
}

}  // namespace
}  // namespace qarc
