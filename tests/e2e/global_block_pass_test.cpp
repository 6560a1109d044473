// The one-pass extraction of a global block against the block-cache path: on intact and damaged containers they
// must print the same lines and restore the same files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/spill.h"
#include "reader/extract.h"
#include "test_util.h"
#include "writer/create.h"

namespace qarc {
namespace {

namespace stdfs = std::filesystem;

using test::ReadFileText;
using test::WriteFileMakingDirs;

// Relative path -> contents of every file under `dir`.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : stdfs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[stdfs::relative(e.path(), dir).string()] = ReadFileText(e.path().string());
  return files;
}

class GlobalBlockPassTest : public test::ScratchTest {
 protected:
  void SetUp() override {
    std::mt19937_64 rng(9);
    auto noise = [&](size_t n) {
      std::string s(n, '\0');
      for (char& c : s) c = char(rng());
      return s;
    };
    std::string text;
    for (int i = 0; text.size() < (600 << 10); ++i) text += "entry " + std::to_string(i * 37 % 1013) + "\n";
    // Files above and below the size that is written through a temporary file (with the threshold below), empty
    // files between them, and incompressible runs so that damage lands in stored blocks as well as in compressed ones.
    WriteFileMakingDirs(dir_ + "/in/a.txt", text);
    WriteFileMakingDirs(dir_ + "/in/b.bin", noise(300 << 10));
    WriteFileMakingDirs(dir_ + "/in/c/empty", "");
    WriteFileMakingDirs(dir_ + "/in/c/d.bin", noise(1500 << 10));
    WriteFileMakingDirs(dir_ + "/in/e.txt", "small");
    WriteFileMakingDirs(dir_ + "/in/f.bin", noise(200 << 10) + text);
  }
  void TearDown() override { useGlobalBlockPassForTesting(true); }

  // Extracts `archive` with the pass on or off into the same directory; returns the lines and the files.
  std::pair<std::string, std::map<std::string, std::string>> extract(const std::string& archive, bool pass,
                                                                     const std::string& password) {
    useGlobalBlockPassForTesting(pass);
    const std::string dest = dir_ + "/out";
    stdfs::remove_all(dest);
    stdfs::create_directories(dest);
    std::ostringstream out;
    auto summary = ExtractArchive(archive, dest, password, out);
    std::string lines = out.str();
    if (!summary) lines += "failed: " + summary.error().message();
    else lines += "failed files: " + std::to_string(summary->failed);
    return {lines, snapshot(dest)};
  }

  test::SeamGuard seams_;
};

TEST_F(GlobalBlockPassTest, SameLinesAndFilesAsTheBlockCacheOnDamagedContainers) {
  struct Kind {
    const char* name;
    bool sealed;
    uint64_t threshold;  // small: large files go through temporary files, a sealed block through the scratch file
  } kinds[] = {{"global", false, 0},
               {"global-files-through-temporaries", false, 512 << 10},
               {"sealed", true, 0},
               {"sealed-scratch", true, 512 << 10}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    SetSpillThresholdForTesting(kind.threshold);
    Config config;
    config.GlobalCompression = true;
    if (kind.sealed) {
      config.EncryptionMode = 1;
      config.ReadPassword = "pw";
      config.KDFIterations = 1000;
    }
    const std::string archive = dir_ + "/a.qarc";
    std::ostringstream created;
    ASSERT_TRUE(CreateQARCArchive(archive, {dir_ + "/in"}, config, created));
    const std::string intact = ReadFileText(archive);

    auto compare = [&](const std::string& what) {
      SCOPED_TRACE(what);
      auto [passLines, passFiles] = extract(archive, true, config.ReadPassword);
      auto [cacheLines, cacheFiles] = extract(archive, false, config.ReadPassword);
      EXPECT_EQ(passLines, cacheLines);
      EXPECT_TRUE(passFiles == cacheFiles);
      return passFiles.size();
    };
    EXPECT_EQ(compare("intact"), 6u);
    // Byte changes across the whole container (header, index, data, footer) and cuts at sampled lengths.
    std::mt19937_64 rng(3);
    for (int i = 0; i < 40; ++i) {
      std::string damaged = intact;
      const size_t at = rng() % damaged.size();
      damaged[at] = char(damaged[at] ^ (1 + rng() % 255));
      test::WriteFile(archive, damaged);
      compare("byte " + std::to_string(at));
    }
    for (int i = 0; i < 8; ++i) {
      const size_t cut = rng() % intact.size();
      test::WriteFile(archive, intact.substr(0, cut));
      compare("cut at " + std::to_string(cut));
    }
  }
}

}  // namespace
}  // namespace qarc
