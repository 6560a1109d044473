// Extraction of a globally compressed block, which the writer's layout lets the reader decode in one pass, against
// the check of the same files through the block cache (CheckArchiveFiles, the pass `test` runs): on intact and
// damaged containers every file must get the same outcome, its lines must be those of that outcome, and exactly the
// files that check as sound must be restored, with their contents.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/quote.h"
#include "base/environment.h"
#include "reader/extract.h"
#include "reader/extract_plan.h"
#include "reader/file_check.h"
#include "reader/index_reader.h"
#include "test_util.h"
#include "writer/create.h"

namespace qarc {
namespace {

namespace stdfs = std::filesystem;

using test::ReadFileText;
using test::WriteFileMakingDirs;

using Files = std::map<std::string, std::string>;  // relative path -> contents

Files snapshot(const std::string& dir) {
  Files files;
  for (const auto& e : stdfs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[stdfs::relative(e.path(), dir).generic_string()] = ReadFileText(e.path().string());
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

  struct Run {
    std::string lines;  // the output, then "failed files: %d" or "failed: %s"
    Files files;
  };

  Run extract(const std::string& archive, const std::string& password) {
    const std::string dest = dir_ + "/out";
    stdfs::remove_all(dest);
    stdfs::create_directories(dest);
    std::ostringstream out;
    auto summary = ExtractArchive(archive, dest, password, out, {}, env_);
    Run run{out.str(), snapshot(dest)};
    if (!summary) run.lines += "failed: " + summary.error().message();
    else run.lines += "failed files: " + std::to_string(summary->failed);
    return run;
  }

  // What extraction must give when every file's outcome is the one the block cache's check gives it: the lines of
  // those outcomes, and the sound files with the contents of the intact archive's.
  Run expected(const std::string& archive, const std::string& password, const Files& intact) {
    Run run{"Reading archive index...\n", {}};
    auto index = openFileIndex(archive, password);
    if (!index) {
      run.lines += "failed: " + index.error().message();
      return run;
    }
    run.lines += "Found " + std::to_string(index->entries.size()) +
                 " file entries. Grouping and starting extraction...\n";
    const std::string scratch = dir_ + "/scratch";
    stdfs::create_directories(scratch);
    size_t failed = 0;
    auto onFile = [&](const ChunkGroup& group, const Status& status) {
      const std::string& path = group.front()->Path;
      run.lines += "Extracting: " + PrintableOrQuoted(path) + " (" + std::to_string(group.size()) + " chunk(s))\n";
      if (!status) {
        ++failed;
        run.lines += "ERROR extracting " + PrintableOrQuoted(path) + ": " + PrintableOrQuoted(status.error().message()) +
                     "\n";
      } else if (auto it = intact.find(path); it != intact.end()) {
        run.files[path] = it->second;
      } else {
        run.files[path] = "(not in the intact archive)";
      }
      return Ok();
    };
    auto checked = CheckArchiveFiles(archive, *index, scratch, onFile, env_);
    EXPECT_TRUE(checked) << checked.error().message();
    run.lines += "\nExtraction complete.\nfailed files: " + std::to_string(failed);
    return run;
  }

  Environment env_;  // the runs' environment
};

TEST_F(GlobalBlockPassTest, SameOutcomesAsTheBlockCacheOnDamagedContainers) {
  struct Kind {
    const char* name;
    bool sealed;
    uint64_t threshold;  // small: large files go through temporary files, a sealed block through the scratch file
  } kinds[] = {{"global", false, kDefaultSpillThreshold},
               {"global-files-through-temporaries", false, 512 << 10},
               {"sealed", true, kDefaultSpillThreshold},
               {"sealed-scratch", true, 512 << 10}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    env_.spillThreshold = kind.threshold;
    Config config;
    config.GlobalCompression = true;
    if (kind.sealed) {
      config.EncryptionMode = 1;
      config.ReadPassword = "pw";
      config.KDFIterations = 1000;
    }
    const std::string archive = dir_ + "/a.qarc";
    std::ostringstream created;
    ASSERT_TRUE(CreateQARCArchive(archive, {dir_ + "/in"}, config, created, {}, env_));
    const std::string intactBytes = ReadFileText(archive);

    // The intact archive: read in one pass, every file restored as it was given.
    auto index = openFileIndex(archive, config.ReadPassword);
    ASSERT_TRUE(index) << index.error().message();
    const std::vector<ChunkGroup> groups = GroupEntries(index->entries);
    ASSERT_TRUE(ReadsGlobalBlockInOnePass(index->header, groups, OverlappingRanges(groups, false)));
    const Run intact = extract(archive, config.ReadPassword);
    ASSERT_EQ(intact.files.size(), 6u) << intact.lines;
    for (const auto& [path, contents] : intact.files)
      EXPECT_EQ(contents, ReadFileText(dir_ + "/" + path)) << path;
    EXPECT_EQ(intact.lines, expected(archive, config.ReadPassword, intact.files).lines);

    auto compare = [&](const std::string& what) {
      SCOPED_TRACE(what);
      const Run got = extract(archive, config.ReadPassword);
      const Run want = expected(archive, config.ReadPassword, intact.files);
      EXPECT_EQ(got.lines, want.lines);
      EXPECT_TRUE(got.files == want.files);
    };
    // Byte changes across the whole container (header, index, data, footer) and cuts at sampled lengths.
    std::mt19937_64 rng(3);
    for (int i = 0; i < 40; ++i) {
      std::string damaged = intactBytes;
      const size_t at = rng() % damaged.size();
      damaged[at] = char(damaged[at] ^ (1 + rng() % 255));
      test::WriteFile(archive, damaged);
      compare("byte " + std::to_string(at));
    }
    for (int i = 0; i < 8; ++i) {
      const size_t cut = rng() % intactBytes.size();
      test::WriteFile(archive, intactBytes.substr(0, cut));
      compare("cut at " + std::to_string(cut));
    }
  }
}

}  // namespace
}  // namespace qarc
