// Extraction of globally compressed blocks, which the writers' layout lets the reader decode in one pass, against
// the check of the same files through the block cache (CheckArchiveFiles, the pass `test` runs): on intact and
// damaged containers and split sets every file must get the same outcome, its lines must be those of that outcome,
// and exactly the files that check as sound must be restored, with their contents.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/quote.h"
#include "base/environment.h"
#include "format/container.h"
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
      const std::string path = group.front()->Path.str();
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
    uint64_t threshold;  // small: large files go through temporary files, a sealed block is read where it lies
    int64_t split = 0;   // a split set of data-block files of this size; files span them
  } kinds[] = {{"global", false, kDefaultSpillThreshold},
               {"global-files-through-temporaries", false, 512 << 10},
               {"sealed", true, kDefaultSpillThreshold},
               {"sealed-scratch", true, 512 << 10},
               {"split", false, kDefaultSpillThreshold, 1 << 20},
               {"split-sealed-files-through-temporaries", true, 512 << 10, 1 << 20}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    env_.spillThreshold = kind.threshold;
    Config config;
    config.GlobalCompression = true;
    config.SplitSize = kind.split;
    if (kind.sealed) {
      config.EncryptionMode = 1;
      config.ReadPassword = "pw";
      config.KDFIterations = 1000;
    }
    const std::string archive = dir_ + "/a.qarc";
    std::ostringstream created;
    ASSERT_TRUE(CreateQARCArchive(archive, {dir_ + "/in"}, config, created, {}, env_));
    // The index container and, for a split set, its data-block files.
    std::vector<std::string> parts = {archive};
    for (uint32_t n = 0; kind.split > 0 && stdfs::exists(DataBlockPath(archive, n)); ++n)
      parts.push_back(DataBlockPath(archive, n));
    std::vector<std::string> intactParts;
    for (const std::string& part : parts) intactParts.push_back(ReadFileText(part));

    // The intact archive: read in one pass, every file restored as it was given.
    auto index = openFileIndex(archive, config.ReadPassword);
    ASSERT_TRUE(index) << index.error().message();
    const std::vector<ChunkGroup> groups = GroupEntries(index->entries);
    ASSERT_TRUE(ReadsGlobalBlockInOnePass(index->header, groups, OverlappingRanges(groups, kind.split > 0)));
    if (kind.split > 0) {
      ASSERT_GT(parts.size(), 3u);
      ASSERT_TRUE(std::any_of(groups.begin(), groups.end(), [](const ChunkGroup& g) { return g.size() > 1; }));
    }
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
    // Byte changes across the whole container (header, index, data, footer) or a file of the set, and cuts at
    // sampled lengths; a split set also without each of its data-block files in turn.
    std::mt19937_64 rng(3);
    auto pick = [&] { return parts.size() == 1 ? size_t(0) : size_t(rng() % parts.size()); };
    auto restore = [&] {
      for (size_t p = 0; p < parts.size(); ++p) test::WriteFile(parts[p], intactParts[p]);
    };
    for (int i = 0; i < 40; ++i) {
      restore();
      const size_t p = pick();
      std::string damaged = intactParts[p];
      const size_t at = rng() % damaged.size();
      damaged[at] = char(damaged[at] ^ (1 + rng() % 255));
      test::WriteFile(parts[p], damaged);
      compare(parts[p] + ": byte " + std::to_string(at));
    }
    for (int i = 0; i < 8; ++i) {
      restore();
      const size_t p = pick();
      const size_t cut = rng() % intactParts[p].size();
      test::WriteFile(parts[p], intactParts[p].substr(0, cut));
      compare(parts[p] + ": cut at " + std::to_string(cut));
    }
    for (size_t p = 1; p < parts.size(); ++p) {
      restore();
      stdfs::remove(parts[p]);
      compare(parts[p] + " missing");
    }
  }
}

}  // namespace
}  // namespace qarc
