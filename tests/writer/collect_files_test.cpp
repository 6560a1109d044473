#include "writer/collect_files.h"

#include <sstream>

#include "base/environment.h"
#include "writer_test_util.h"

namespace qarc {
namespace {


class CollectFilesTest : public testing::WriterTest {};

// A sysfs attribute states a size of one page but holds a few bytes: every read of it in pieces comes up short.
std::string sizeLyingFile() {
  for (const char* path : {"/sys/kernel/uevent_seqnum", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
    auto info = fs::Stat(path);
    auto data = fs::ReadFile(path);
    if (info && data && !data->empty() && info->size > data->size()) return path;
  }
  return "";
}

// A streamed file whose size never holds still is read three times and then skipped with the warning; the bytes
// stored for it are dropped, so entries, stored bytes and UUID draws are those of a run without it.
TEST_F(CollectFilesTest, StreamedFileThatKeepsChangingSizeIsSkipped) {
  const std::string liar = sizeLyingFile();
  if (liar.empty()) GTEST_SKIP() << "no sysfs attribute to read";
  std::string big(10000, 'x');
  for (size_t k = 0; k < big.size(); k += 3) big[k] = char(k);
  Write("a", big);
  Write("small", "kept by a worker");
  Write("b", big + "b");
  const std::vector<FileToProcess> without = {{P("a"), "a"}, {P("small"), "small"}, {P("b"), "b"}};
  std::vector<FileToProcess> with = without;
  with.insert(with.begin() + 1, {liar, "liar"});

  // The global block also as frames compressed while collecting, of 3 bytes each: the liar's bytes complete
  // frames before they are dropped again.
  for (auto [global, frameSize] : {std::pair(false, 0), std::pair(true, 0), std::pair(true, 3)}) {
    SCOPED_TRACE(frameSize);
    Config config;
    config.GlobalCompression = global;
    auto run = [&](const std::vector<FileToProcess>& files) {
      env_.spillThreshold = 4096;  // files above 2048 bytes are streamed
      env_.random = test::SeededRandom(3);
      std::ostringstream out;
      auto r = collectFiles(files, config, env_, out, P("out.qarc"), {.threads = 2}, {}, false, frameSize);
      EXPECT_TRUE(r);
      SpillBuffer& data = r->frames ? r->frames->stored : r->storedData;
      Bytes stored(data.size());
      EXPECT_TRUE(data.ReadAt(0, stored));
      return std::make_tuple(out.str(), r->fileIndex.Entries(), std::move(stored));
    };
    auto [outWith, indexWith, storedWith] = run(with);
    auto [outWithout, indexWithout, storedWithout] = run(without);
    EXPECT_EQ(outWith, "Collecting files and preparing data...\nAdding: a\nAdding: liar\nWarning: Failed to read file " +
                           fs::Shown(liar) + ": read " + fs::Shown(liar) +
                           ": file changed size while being read\nAdding: small\nAdding: b\n");
    EXPECT_EQ(indexWith, indexWithout);
    EXPECT_EQ(storedWith, storedWithout);
    EXPECT_EQ(indexWith.size(), 3u);
  }
}

// Progress counts a large file's bytes as they are read, not once it is whole; every file's listed size is counted
// once, a file that could not be read included.
TEST_F(CollectFilesTest, ProgressCountsALargeFileAsItIsRead) {
  const std::string big(9 << 20, 'q');  // streamed in pieces of 4 MiB
  Write("big", big);
  Write("small", "small");
  for (bool global : {false, true}) {
    Config config;
    config.GlobalCompression = global;
    env_.spillThreshold = 4096;
    test::RecordingMeter meter;
    std::ostringstream out;
    auto r = collectFiles({{P("small"), "small"}, {P("big"), "big"}, {P("gone"), "gone"}}, config, env_, out,
                          P("out.qarc"), {.threads = 2}, {.quiet = false, .progress = &meter});
    ASSERT_TRUE(r);
    EXPECT_EQ(meter.total, big.size() + 5);
    EXPECT_EQ(meter.done(), meter.total);
    EXPECT_GE(meter.advances.size(), 4u);  // the small file, then the big one in three pieces at least
  }
}

}  // namespace
}  // namespace qarc
