#include "protect/fec_repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "protect/fec.h"
#include "protect/fec_internal.h"
#include "protect/gf256.h"
#include "test_util.h"

namespace qarc {
namespace {

using test::RandomBytes;

// A buffer and its parity, with the shards laid out as the code sees them.
struct Coded {
  Bytes data, parity;
  FECGeometry geo;
  uint8_t level;

  ParityKernel kernel;

  Coded(size_t length, uint8_t lvl, uint32_t seed, ParityKernel kern = ParityKernel::Fastest)
      : data(RandomBytes(length, seed)), level(lvl), kernel(kern) {
    parity = *CreateFEC(data, level, kernel);
    geo = FECGeometryFor(length, level);
  }
  // Shard j, column b: nullptr for a padding byte.
  uint8_t* At(int j, size_t b) {
    if (j >= geo.k) return &parity[size_t(j - geo.k) * geo.shardSize + b];
    const size_t o = size_t(j) * geo.shardSize + b;
    return o < data.size() ? &data[o] : nullptr;
  }
  // XORs a non-zero value into `count` distinct real shards of every column; returns them per column.
  std::vector<std::vector<int>> Garble(int count, std::mt19937& rng, const std::vector<int>& within = {}) {
    std::vector<std::vector<int>> hit(geo.shardSize);
    for (size_t b = 0; b < geo.shardSize; ++b) {
      std::vector<int> candidates = within;
      if (candidates.empty())
        for (int j = 0; j < 255; ++j)
          if (At(j, b)) candidates.push_back(j);
      std::shuffle(candidates.begin(), candidates.end(), rng);
      for (int n = 0; n < count; ++n) {
        *At(candidates[size_t(n)], b) ^= uint8_t(1 + rng() % 255);
        hit[b].push_back(candidates[size_t(n)]);
      }
    }
    return hit;
  }
  Result<FECDecodeStats> Decode(bool apply, std::span<const DataRange> erasures = {}, size_t columns = 0) {
    return DecodeFECInMemory(data, parity, level, apply, erasures, kernel, columns);
  }
};

TEST(FecRepairTest, DualCodeMultipliersAreTheShiftedLocators) {
  for (int j = 0; j < 255; ++j) {
    uint8_t product = 1;
    for (int l = 0; l < 255; ++l)
      if (l != j) product = gf256::MulRow(product)[uint8_t(j ^ l)];
    EXPECT_EQ(gf256::Inv(product), uint8_t(j ^ 0xFF)) << "j = " << j;
  }
}

// H annihilates every encoded column, for levels whose k spans the range; the first rows are X_j^1 = j ^ 0xFF.
TEST(FecRepairTest, CheckMatrixAnnihilatesCodewords) {
  for (uint8_t level : {1, 2, 10, 25, 50, 99, 100}) {
    const int p = parityShardsCount(level);
    const Bytes h = checkMatrixRows(p);
    ASSERT_EQ(h.size(), size_t(p) * 255);
    for (int j = 0; j < 255; ++j) EXPECT_EQ(h[size_t(j)], uint8_t(j ^ 0xFF));
    Coded c(3000, level, level);
    for (size_t b = 0; b < c.geo.shardSize; ++b)
      for (int i = 0; i < p; ++i) {
        uint8_t sum = 0;
        for (int j = 0; j < 255; ++j)
          if (const uint8_t* v = c.At(j, b)) sum ^= gf256::MulRow(h[size_t(i) * 255 + size_t(j)])[*v];
        ASSERT_EQ(sum, 0) << "level " << int(level) << " row " << i << " column " << b;
      }
    auto stats = c.Decode(false);
    ASSERT_TRUE(stats.has_value());
    EXPECT_TRUE(stats->Clean());
    EXPECT_EQ(stats->columns, c.geo.shardSize);
  }
}

// Level 10 (p = 25): 12 garbled shards in every column are corrected exactly; 13 are always refused, never
// miscorrected, and nothing changes. Run with the GFNI syndrome kernel (where the processor has it) and with ISA-L.
class FecRepairPathTest : public ::testing::TestWithParam<bool> {
 protected:
  ParityKernel kernel() const { return GetParam() ? ParityKernel::Isal : ParityKernel::Fastest; }
};

INSTANTIATE_TEST_SUITE_P(Syndromes, FecRepairPathTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "isal" : "fastest"; });

TEST_P(FecRepairPathTest, LevelTenCorrectsTwelveAndRefusesThirteen) {
  std::mt19937 rng(10);
  for (int garbled : {1, 12, 13}) {
    Coded c(230 * 300 - 17, 10, uint32_t(garbled), kernel());
    const Bytes data = c.data, parity = c.parity;
    c.Garble(garbled, rng);
    const Bytes damagedData = c.data, damagedParity = c.parity;
    auto stats = c.Decode(true);
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->dirtyColumns, c.geo.shardSize);
    if (garbled <= 12) {
      EXPECT_TRUE(stats->Repairable());
      EXPECT_EQ(stats->mostShardsInColumn, garbled);
      EXPECT_EQ(stats->CorrectedBytes(), uint64_t(garbled) * c.geo.shardSize);
      EXPECT_EQ(c.data, data);
      EXPECT_EQ(c.parity, parity);
    } else {
      EXPECT_EQ(stats->failedColumns, c.geo.shardSize);
      EXPECT_EQ(stats->firstFailedColumn, 0u);
      EXPECT_EQ(stats->CorrectedBytes(), 0u);
      EXPECT_EQ(c.data, damagedData);
      EXPECT_EQ(c.parity, damagedParity);
      EXPECT_EQ(UncorrectableText(*stats, 10),
                "300 column(s) hold more damage than level 10 corrects (12 damaged shards per column, 25 when "
                "located)");
    }
  }
}

// The shard whose plain locator would be 0: damage confined to position 0 (and to the last parity shard).
TEST(FecRepairTest, FirstAndLastShardAreCorrected) {
  for (int shard : {0, 254}) {
    Coded c(230 * 8, 10, 7);
    const Bytes data = c.data, parity = c.parity;
    for (size_t b = 0; b < c.geo.shardSize; ++b) *c.At(shard, b) ^= 0x5A;
    auto stats = c.Decode(true);
    ASSERT_TRUE(stats.has_value());
    EXPECT_TRUE(stats->Repairable());
    EXPECT_TRUE(stats->damagedShards.test(size_t(shard)));
    EXPECT_EQ(stats->damagedShards.count(), 1u);
    EXPECT_EQ(c.data, data);
    EXPECT_EQ(c.parity, parity);
  }
}

// Erasures: up to p known-bad shards per column, alone or mixed with unlocated errors (2e + f ≤ p); levels 1, 10, 50.
TEST(FecRepairTest, ErasuresAndErrorsAtLevelsOneTenFifty) {
  struct Case {
    uint8_t level;
    int erased;
    int errors;
    bool repaired;
  };
  const Case cases[] = {
      {1, 0, 1, true},    {1, 2, 0, true},    {10, 25, 0, true},  {10, 11, 7, true},
      {10, 0, 12, true},  {50, 0, 63, true},  {50, 127, 0, true}, {50, 27, 50, true},
  };
  std::mt19937 rng(99);
  for (const Case& t : cases) {
    SCOPED_TRACE("level " + std::to_string(t.level) + ", " + std::to_string(t.erased) + " erased, " +
                 std::to_string(t.errors) + " errors");
    Coded c(size_t(dataShardsCount(t.level)) * 40, t.level, t.level);
    const Bytes data = c.data, parity = c.parity;
    // Erase whole data shards 1, 2, … (located by range), then garble other shards unlocated.
    std::vector<DataRange> ranges;
    std::vector<int> rest;
    for (int j = 0; j < 255; ++j) {
      if (j >= 1 && j < 1 + t.erased) {
        for (size_t b = 0; b < c.geo.shardSize; ++b) *c.At(j, b) ^= uint8_t(1 + rng() % 255);
        ranges.push_back({uint64_t(j) * c.geo.shardSize, uint64_t(j + 1) * c.geo.shardSize});
      } else {
        rest.push_back(j);
      }
    }
    c.Garble(t.errors, rng, rest);
    auto stats = c.Decode(true, ranges);
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->Repairable(), t.repaired);
    EXPECT_EQ(c.data, data);
    EXPECT_EQ(c.parity, parity);
  }
}

// Erasures that do not hold the damage: a failing file's range marked in every column while most of the damage lies
// in the parity, beyond what the marks leave room for (2·unlocated + marked > p). With the marks, a pattern inside
// them and one or two positions elsewhere can still match every syndrome (with p marks one always does); such a
// column holds at most p/2 damaged shards, and the decoding without erasures gives it back. A located solution
// stands only where that decoding finds none (the last row: twenty marked shards damaged and two more).
TEST(FecRepairTest, LocatedSolutionYieldsToTheErrorsOnlyOne) {
  struct Case {
    int marked;
    int damagedMarked;  // of the marked shards, per column
    int unlocated;      // damaged parity shards, per column
    bool located;       // every column needs the marks
  };
  const Case cases[] = {{20, 0, 4, false}, {20, 1, 6, false}, {25, 0, 12, false}, {25, 3, 9, false}, {20, 20, 2, true}};
  std::mt19937 rng(41);
  for (const Case& t : cases) {
    SCOPED_TRACE(std::to_string(t.marked) + " marked, " + std::to_string(t.damagedMarked) + " of them damaged, " +
                 std::to_string(t.unlocated) + " unlocated");
    Coded c(230 * 3000, 10, 12);
    const Bytes data = c.data, parity = c.parity;
    const DataRange marks{c.geo.shardSize, uint64_t(1 + t.marked) * c.geo.shardSize};  // shards 1…marked
    std::vector<int> inMarks, inParity;
    for (int j = 1; j <= t.marked; ++j) inMarks.push_back(j);
    for (int j = c.geo.k; j < 255; ++j) inParity.push_back(j);
    c.Garble(t.damagedMarked, rng, inMarks);
    c.Garble(t.unlocated, rng, inParity);
    auto stats = c.Decode(true, std::span<const DataRange>(&marks, 1));
    ASSERT_TRUE(stats.has_value());
    EXPECT_TRUE(stats->Repairable());
    EXPECT_EQ(stats->locatedColumns, t.located ? c.geo.shardSize : 0u);
    EXPECT_EQ(stats->CorrectedBytes(), uint64_t(t.damagedMarked + t.unlocated) * c.geo.shardSize);
    EXPECT_EQ(c.data, data);
    EXPECT_EQ(c.parity, parity);
  }
}

// A burst of 12·s bytes is corrected unlocated, one of 13·s only when located; 26·s is refused even located.
// Bursts are XORed with varying values: one constant value over 26 neighbouring shards can lie within 6 symbols of a
// codeword (the indicator of {0…31} is a polynomial of degree 224), which no decoder can tell from a repair: beyond
// p/2 unlocated errors only the files' checksums decide.
TEST(FecRepairTest, BurstsUnlocatedAndLocated) {
  std::mt19937 rng(26);
  const size_t length = 230 * 1000 + 123;
  const uint64_t s = FECGeometryFor(length, 10).shardSize;
  struct Case {
    uint64_t burst;
    uint64_t marked;  // bytes marked as erased from the burst's start (0: none)
    bool repaired;
  };
  // A marked range wider than p shards (a large failing file) is searched in windows of p − 6 shards.
  for (const Case& t : {Case{12 * s, 0, true}, Case{13 * s, 0, false}, Case{13 * s, 13 * s, true},
                        Case{25 * s, 25 * s, true}, Case{26 * s, 26 * s, false}, Case{13 * s, 80 * s, true},
                        Case{19 * s, 80 * s, true}, Case{21 * s, 80 * s, false}}) {
    SCOPED_TRACE(std::to_string(t.burst) + " bytes, " + std::to_string(t.marked) + " marked");
    Coded c(length, 10, 3);
    const Bytes data = c.data;
    const uint64_t start = 5000 + 3 * s;
    for (uint64_t o = start; o < start + t.burst; ++o) c.data[o] ^= uint8_t(1 + rng() % 255);
    const Bytes damaged = c.data;
    const uint64_t lead = t.marked > 26 * s ? 3 * s : 0;  // a wide marked range begins before the burst
    const DataRange range{start - lead, start - lead + t.marked};
    auto stats = c.Decode(true, t.marked ? std::span<const DataRange>(&range, 1) : std::span<const DataRange>());
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->Repairable(), t.repaired);
    EXPECT_EQ(c.data, t.repaired ? data : damaged);  // an incomplete repair leaves failed columns as they were
    if (t.repaired) {
      EXPECT_EQ(stats->correctedDataBytes, t.burst);
    } else {
      EXPECT_GT(stats->failedColumns, 0u);
    }
  }
}

// The window search is given up within a segment of 4096 columns once it has missed eight times there (random
// parity would otherwise cost a search per column), and starts afresh in the next segment; segments are counted in
// absolute columns, so the band width changes nothing.
TEST(FecRepairTest, WindowSearchIsBoundedPerSegment) {
  const size_t s = 9000;
  const DataRange marked{10 * s, 90 * s};  // a failing file wider than p shards in every column
  std::vector<Bytes> outcomes;
  for (size_t columns : {size_t(0), size_t(1000), size_t(4096)}) {
    SCOPED_TRACE(columns);
    Coded c(230 * s, 10, 8);
    const Bytes data = c.data;
    std::mt19937 rng(9);
    auto garble = [&](size_t b, int from, int count) {
      for (int j = from; j < from + count; ++j) *c.At(j, b) ^= uint8_t(1 + rng() % 255);
    };
    for (size_t b = 0; b < 100; ++b) garble(b, 20, 20);  // beyond any window of 19
    garble(3000, 30, 15);                                // within a window, but after the misses
    garble(5000, 30, 15);                                // within a window, in the next segment
    auto stats = c.Decode(true, std::span<const DataRange>(&marked, 1), columns);
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->failedColumns, 101u);
    EXPECT_EQ(stats->correctedDataBytes, 15u);
    for (int j = 30; j < 45; ++j) EXPECT_EQ(*c.At(j, 5000), data[size_t(j) * s + 5000]);
    outcomes.push_back(c.data);
  }
  EXPECT_EQ(outcomes[0], outcomes[1]);
  EXPECT_EQ(outcomes[0], outcomes[2]);
}

// Damage in the padding positions' columns: short data whose last shards are padding; the band width does not
// change the outcome.
TEST(FecRepairTest, ShortDataAndNarrowBands) {
  for (size_t columns : {size_t(0), size_t(1), size_t(3)}) {
    Coded c(1000, 10, 5);  // s = 5: shards 200…229 are padding
    const Bytes data = c.data, parity = c.parity;
    c.data[0] ^= 1;
    c.data[999] ^= 0x80;
    c.parity[7] ^= 0x33;
    auto stats = c.Decode(true, {}, columns);
    ASSERT_TRUE(stats.has_value());
    EXPECT_TRUE(stats->Repairable());
    EXPECT_EQ(stats->correctedDataBytes, 2u);
    EXPECT_EQ(stats->correctedParityBytes, 1u);
    EXPECT_EQ(c.data, data);
    EXPECT_EQ(c.parity, parity);
  }
}

// A check leaves the buffers alone and reports what a repair would do.
TEST(FecRepairTest, CheckOnlyChangesNothing) {
  Coded c(4096, 10, 8);
  c.data[100] ^= 9;
  const Bytes damaged = c.data;
  auto stats = c.Decode(false);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->dirtyColumns, 1u);
  EXPECT_EQ(stats->correctedDataBytes, 1u);
  EXPECT_EQ(c.data, damaged);
}

TEST(FecRepairTest, ParityOfTheWrongLengthIsRefused) {
  Bytes data(100, 1), parity(24, 0);
  auto stats = DecodeFECInMemory(data, parity, 10, false);
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().message(), "parity of 24 bytes does not fit 100 bytes of data at level 10");
  EXPECT_EQ(stats.error().kind(), ErrorKind::Corrupt);  // the lengths come from the container
}

}  // namespace
}  // namespace qarc
