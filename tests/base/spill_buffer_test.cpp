#include "base/spill_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "test_util.h"

namespace qarc {
namespace {

class SpillBufferTest : public test::ScratchTest {};

// MoveTo writes every byte at the file's position whether the buffer is in memory or spilled (the spilled one in
// several pieces, with appended bytes not yet written out), and leaves the buffer empty and usable.
TEST_F(SpillBufferTest, MoveToWritesEverythingAndEmptiesTheBuffer) {
  std::mt19937 rng(7);
  struct Case {
    const char* name;
    size_t size;
    uint64_t threshold;
  } cases[] = {
      {"in memory", 100000, 1 << 20},
      {"spilled, pieces and a rest", (size_t(8) << 20) * 2 + 12345, 1 << 20},
      {"spilled from the first byte", 5000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data(c.size);
    for (auto& b : data) b = uint8_t(rng());
    SpillBuffer buffer(dir_, path("out"), c.threshold);
    ASSERT_TRUE(buffer.Append(ByteSpan(data).first(data.size() - 100)));
    ASSERT_TRUE(buffer.Append(ByteSpan(data).last(100)));  // still in memory when the buffer spilled
    ASSERT_EQ(buffer.spilled(), c.threshold < c.size);

    auto out = fs::File::CreateNew(path(std::string("moved-") + std::to_string(c.size)), 0600);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->WriteAll(Bytes{'h', 'd', 'r'}));
    ASSERT_TRUE(buffer.MoveTo(*out));
    Bytes want{'h', 'd', 'r'};
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_TRUE(test::ReadFileText(out->path()) == std::string(want.begin(), want.end()));

    EXPECT_EQ(buffer.size(), 0u);
    ASSERT_TRUE(buffer.Append(ByteSpan(data).first(10)));
    Bytes back(10);
    ASSERT_TRUE(buffer.ReadAt(0, back));
    EXPECT_TRUE(back == Bytes(data.begin(), data.begin() + 10));
  }
}

// Only a released range is given back: every byte outside it still reads as appended, in memory and in a scratch
// file (what the range reads afterwards depends on the platform).
TEST_F(SpillBufferTest, ReleaseGivesBackOnlyItsRange) {
  const size_t page = 1 << 16;  // a multiple of any page size, so that memory gives back whole pages inside
  Bytes data(size_t(10) * page);
  std::mt19937 rng(3);
  for (auto& b : data) b = uint8_t(rng() | 1);  // no zeros: a given-back byte reads as zero where it can be
  for (uint64_t threshold : {uint64_t(1) << 30, uint64_t(0)}) {
    SCOPED_TRACE(threshold);
    SpillBuffer buffer(dir_, path("out"), threshold);
    ASSERT_TRUE(buffer.Append(data));
    ASSERT_TRUE(buffer.Flush());
    buffer.Release(3 * page, 4 * page);
    Bytes back(data.size());
    ASSERT_TRUE(buffer.ReadAt(0, back));
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 3 * page, data.begin()));
    EXPECT_TRUE(std::equal(back.begin() + 7 * page, back.end(), data.begin() + 7 * page));
  }
}

}  // namespace
}  // namespace qarc
