// Guessed erasures: runs of zeros in stored bytes, found in memory and in a file read in pieces alike.
#include "protect/fec_file.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace qarc {
namespace {

using Runs = std::vector<std::pair<uint64_t, uint64_t>>;

Runs runsOf(const std::vector<DataRange>& ranges) {
  Runs runs;
  for (const DataRange& r : ranges) runs.emplace_back(r.begin, r.end);
  return runs;
}

class ZeroRunsTest : public test::ScratchTest {};

TEST_F(ZeroRunsTest, RunsOfAtLeastTheMinimumAreFoundWhereverThePiecesEnd) {
  const uint64_t m = kZeroRunErasure, mib = uint64_t(1) << 20;
  struct Case {
    std::string label;
    uint64_t size;
    Runs zeros;     // zeroed ranges in bytes that are otherwise never zero
    Runs expected;  // the runs found
  } cases[] = {
      {"none", 4096, {}, {}},
      {"too short", 4096, {{100, 100 + m - 1}}, {}},
      {"exactly the minimum", 4096, {{100, 100 + m}}, {{100, 100 + m}}},
      {"at both ends", 8192, {{0, 600}, {8192 - 700, 8192}}, {{0, 600}, {8192 - 700, 8192}}},
      {"across a piece boundary", 3 * mib, {{mib - 300, mib + 300}}, {{mib - 300, mib + 300}}},
      {"a whole piece and more", 3 * mib, {{mib - 1, 2 * mib + 1}}, {{mib - 1, 2 * mib + 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes data(c.size);
    for (uint64_t i = 0; i < c.size; ++i) data[i] = uint8_t(1 + i % 251);
    for (auto [b, e] : c.zeros) std::fill(data.begin() + ptrdiff_t(b), data.begin() + ptrdiff_t(e), uint8_t(0));
    std::vector<DataRange> inMemory;
    AddZeroRuns(data, 0, inMemory);
    EXPECT_EQ(runsOf(inMemory), c.expected);
    // In a file, behind 10 bytes of something else: ranges count from the offset given.
    Bytes file(10, 0);
    file.insert(file.end(), data.begin(), data.end());
    test::WriteFile(path("f"), file);
    auto opened = fs::File::OpenRead(path("f"));
    ASSERT_TRUE(opened);
    std::vector<DataRange> inFile;
    ASSERT_TRUE(AddZeroRunsInFile(*opened, 10, c.size, inFile));
    EXPECT_EQ(runsOf(inFile), c.expected);
  }
}

}  // namespace
}  // namespace qarc
