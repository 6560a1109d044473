/*
 * Tests the erasure code that computes r parity shards for n data shards and rebuilds lost ones in
 * place. Its parity is compared with that of createParity, then shards are overwritten and
 * rebuilt, and lastly impossible requests must be refused. Shards are numbered with the data
 * first, 0 to n-1, and the parity behind it, n to n+r-1; the lists of lost shards use these
 * numbers.
 */
#include "protect/erasure_code.h"

#include <gtest/gtest.h>

#include <vector>

#include "protect/fec_internal.h"
#include "test_util.h"

namespace qarc {
namespace {

using test::RandomBytes;

// n shards of `len` bytes each, back to back.
std::vector<Bytes> Shards(int n, size_t len, uint32_t seed) {
  // Each shard has its own seed, so mixed-up shards would show.
  std::vector<Bytes> out;
  for (int i = 0; i < n; ++i) out.push_back(RandomBytes(len, seed + uint32_t(i)));
  return out;
}

std::vector<Bytes> Encode(const ErasureCode& code, const std::vector<Bytes>& data, size_t len) {
  std::vector<Bytes> parity(size_t(code.r()), Bytes(len));
  std::vector<const uint8_t*> in;
  std::vector<uint8_t*> out;
  for (const Bytes& d : data) in.push_back(d.data());
  for (Bytes& p : parity) out.push_back(p.data());
  code.Encode(len, in.data(), out.data());
  return parity;
}

// The parity of n shards is the format's parity code for k = 255 − r data shards, shards n…k−1 all zero.
TEST(ErasureCodeTest, ParityIsTheFormatsCodeWithZeroShards) {
  for (auto [n, r] : std::vector<std::pair<int, int>>{{3, 25}, {1, 1}, {11, 2}, {128, 127}, {254, 1}}) {
    SCOPED_TRACE(std::to_string(n) + "+" + std::to_string(r));
    const size_t len = 37;
    auto code = ErasureCode::For(n, r);
    ASSERT_TRUE(code);
    const std::vector<Bytes> data = Shards(n, len, 7);
    // Unused shards stay zero. For 3+25, k is 230 and the layout has 230 * 37 = 8510 bytes, of
    // which only the first 111 hold data.
    Bytes layout(size_t(255 - r) * len, 0);
    for (int i = 0; i < n; ++i) std::copy(data[size_t(i)].begin(), data[size_t(i)].end(), layout.begin() + i * len);
    auto expected = createParity(layout, 255 - r);
    ASSERT_TRUE(expected);
    const std::vector<Bytes> parity = Encode(*code, data, len);
    for (int i = 0; i < r; ++i)
      EXPECT_TRUE(std::equal(parity[size_t(i)].begin(), parity[size_t(i)].end(), expected->begin() + i * len)) << i;
  }
}

TEST(ErasureCodeTest, RebuildsAnyRLostShards) {
  struct Case {
    int n, r;
    std::vector<int> lost;
  };
  const std::vector<Case> cases = {
      {1, 1, {0}},          {1, 1, {1}},           {4, 2, {0, 3}},        {4, 2, {2, 5}},
      {4, 2, {4, 5}},       {11, 1, {10}},         {230, 25, {}},         {254, 1, {0}},
      {128, 127, {}},       {5, 3, {0, 1, 2}},
  };
  for (Case c : cases) {
    // Steps of 7 never repeat a shard here: both cases with an empty list have n + r = 255, which
    // shares no factor with 7. A repeated number would be refused.
    if (c.lost.empty())  // as many as the parity rebuilds, data and parity shards mixed
      for (int i = 0; i < c.r; ++i) c.lost.push_back((i * 7) % (c.n + c.r));
    SCOPED_TRACE(std::to_string(c.n) + "+" + std::to_string(c.r));
    auto code = ErasureCode::For(c.n, c.r);
    ASSERT_TRUE(code);
    const size_t len = 1000;
    std::vector<Bytes> all = Shards(c.n, len, 3);
    for (Bytes& p : Encode(*code, all, len)) all.push_back(std::move(p));
    std::vector<Bytes> damaged = all;
    // Lost shards are overwritten, so the rebuild cannot succeed by leaving the old content in
    // place.
    for (int l : c.lost) damaged[size_t(l)].assign(len, 0x5A);
    std::vector<uint8_t*> ptrs;
    for (Bytes& b : damaged) ptrs.push_back(b.data());
    ASSERT_TRUE(code->Rebuild(len, ptrs.data(), c.lost));
    // Compares all shards, so a rebuild that altered an intact one fails too.
    EXPECT_TRUE(damaged == all);
  }
}

TEST(ErasureCodeTest, RefusesWhatItCannotDo) {
  EXPECT_FALSE(ErasureCode::For(0, 1));
  EXPECT_FALSE(ErasureCode::For(1, 0));
  // 250 + 6 = 256 shards, one more than the 255 the code has positions for.
  EXPECT_FALSE(ErasureCode::For(250, 6));
  auto code = ErasureCode::For(4, 2);
  ASSERT_TRUE(code);
  std::vector<Bytes> shards(6, Bytes(8));
  std::vector<uint8_t*> ptrs;
  for (Bytes& b : shards) ptrs.push_back(b.data());
  // Too many losses, the same shard named twice, and number 6 where the last valid one is 5.
  const std::vector<int> three = {0, 1, 2}, twice = {1, 1}, outside = {6};
  EXPECT_EQ(code->Rebuild(8, ptrs.data(), three).error().message(), "3 lost shards; the parity rebuilds at most 2");
  EXPECT_FALSE(code->Rebuild(8, ptrs.data(), twice));
  EXPECT_FALSE(code->Rebuild(8, ptrs.data(), outside));
}

}  // namespace
}  // namespace qarc
