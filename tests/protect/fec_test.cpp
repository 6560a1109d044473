#include "protect/fec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "protect/fec_internal.h"
#include "protect/fec_matrix.h"
#include "test_util.h"

namespace qarc {
namespace {

Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

using test::RandomBytes;

// An independent scalar model of the code: the field from shift-and-xor multiplication, and each parity byte as
// the value at element k+i of the polynomial of degree below k through the points (j, D_j[b]), by Lagrange's form.
class ScalarModel {
 public:
  ScalarModel() {
    for (int a = 0; a < 256; ++a)
      for (int b = 0; b < 256; ++b) mul_[a][b] = slowMul(uint8_t(a), uint8_t(b));
    for (int a = 1; a < 256; ++a)
      for (int b = 1; b < 256; ++b)
        if (mul_[a][b] == 1) inv_[a] = uint8_t(b);
  }

  uint8_t Mul(uint8_t a, uint8_t b) const { return mul_[a][b]; }

  // Rows k…254 of the Lagrange basis at the elements 0…k−1: coefficient j of row r is
  // L_j(r) = ∏_{m≠j} (r − m) / (j − m) = N(r) / ((r − j) · W_j) with N(r) = ∏_m (r − m), W_j = ∏_{m≠j} (j − m);
  // subtraction is exclusive or.
  std::vector<Bytes> LagrangeRows(int k) const {
    Bytes w(size_t(k), 1);
    for (int j = 0; j < k; ++j)
      for (int m = 0; m < k; ++m)
        if (m != j) w[size_t(j)] = Mul(w[size_t(j)], uint8_t(j ^ m));
    std::vector<Bytes> rows;
    for (int r = k; r < 255; ++r) {
      uint8_t n = 1;
      for (int m = 0; m < k; ++m) n = Mul(n, uint8_t(r ^ m));
      Bytes row(static_cast<size_t>(k));
      for (int j = 0; j < k; ++j) row[size_t(j)] = Mul(n, inv_[Mul(uint8_t(r ^ j), w[size_t(j)])]);
      rows.push_back(std::move(row));
    }
    return rows;
  }

  Bytes Parity(ByteSpan data, int k) const { return Parity(data, LagrangeRows(k)); }

  Bytes Parity(ByteSpan data, const std::vector<Bytes>& rows) const {
    const int p = int(rows.size());
    const int k = 255 - p;
    const size_t s = (data.size() + size_t(k) - 1) / size_t(k);
    Bytes out(size_t(p) * s, 0);
    for (int i = 0; i < p; ++i) {
      uint8_t* dst = out.data() + size_t(i) * s;
      for (int j = 0; j < k && size_t(j) * s < data.size(); ++j) {
        const uint8_t* m = mul_[rows[size_t(i)][size_t(j)]];
        const uint8_t* src = data.data() + size_t(j) * s;
        const size_t n = std::min(s, data.size() - size_t(j) * s);  // bytes beyond the data are zero
        for (size_t b = 0; b < n; ++b) dst[b] ^= m[src[b]];
      }
    }
    return out;
  }

 private:
  static uint8_t slowMul(uint8_t a, uint8_t b) {
    unsigned x = a, acc = 0;
    for (; b; b >>= 1) {
      if (b & 1) acc ^= x;
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    return uint8_t(acc);
  }

  uint8_t mul_[256][256];
  uint8_t inv_[256] = {};
};

const ScalarModel& Model() {
  static const ScalarModel model;
  return model;
}

Bytes Row(int k, int r, size_t first, size_t count) {
  Bytes row = encodingMatrixRow(k, r);
  return Bytes(row.begin() + long(first), row.begin() + long(first + count));
}

TEST(FecMatrixTest, CheckValues) {
  EXPECT_EQ(Row(230, 230, 0, 8), FromHex("BF586C8B04E3D730"));
  EXPECT_EQ(Row(230, 230, 226, 4), FromHex("05040302"));
  EXPECT_EQ(Row(230, 254, 0, 8), FromHex("7BD6E33A9F5D64AF"));
  EXPECT_EQ(Row(253, 253, 0, 8), FromHex("8B8B8A8A8D8D8C8C"));
  EXPECT_EQ(Row(253, 254, 0, 8), FromHex("F4F5F4F5FCFDFCFD"));
  EXPECT_EQ(Row(128, 128, 0, 8), FromHex("6C4DBE74ED17B7FA"));
}

// E = V × T⁻¹ is equivalent to E × T = V; the top rows are the identity.
TEST(FecMatrixTest, IsVandermondeTimesInverseOfItsTop) {
  const ScalarModel& f = Model();
  static uint8_t power[256][255];  // power[a][c] = a^c, with 0^0 = 1
  for (int a = 0; a < 256; ++a) {
    power[a][0] = 1;
    for (int c = 1; c < 255; ++c) power[a][c] = f.Mul(power[a][c - 1], uint8_t(a));
  }
  for (int k : {1, 2, 3, 4, 50, 128, 154, 205, 230, 250, 253, 254}) {
    for (int r = 0; r < 255; ++r) {
      const Bytes e = encodingMatrixRow(k, r);
      ASSERT_EQ(e.size(), size_t(k));
      for (int c = 0; c < k; ++c) {
        uint8_t sum = 0;
        for (int j = 0; j < k; ++j) sum ^= f.Mul(e[size_t(j)], power[j][c]);
        ASSERT_EQ(sum, power[r][c]) << "k=" << k << " r=" << r << " c=" << c;
      }
    }
  }
}

struct ShardCase {
  int level, p, k;
};
TEST(FecTest, ShardCounts) {
  const ShardCase cases[] = {{1, 2, 253},    {2, 5, 250},    {5, 12, 243},   {10, 25, 230},
                             {20, 50, 205},  {25, 63, 192},  {40, 101, 154}, {50, 127, 128},
                             {99, 251, 4},   {100, 254, 1},  {180, 254, 1},  {255, 254, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(parityShardsCount(uint8_t(c.level)), c.p) << c.level;
    EXPECT_EQ(dataShardsCount(uint8_t(c.level)), c.k) << c.level;
  }
  for (int level = 1; level < 256; ++level) EXPECT_GE(parityShardsCount(uint8_t(level)), 2) << level;
}

TEST(FecTest, CheckValues) {
  const Bytes abc = {0x61, 0x62, 0x63};
  EXPECT_EQ(*CreateFEC(abc, 10), FromHex("76b8626e326c6411722f450242ebb816dcabfa2503a26f08ad"));
  EXPECT_EQ(*CreateFEC(abc, 1), FromHex("ae42"));
  Bytes level50 = *CreateFEC(abc, 50);
  ASSERT_EQ(level50.size(), 127u);
  EXPECT_EQ(Bytes(level50.begin(), level50.begin() + 8), FromHex("379f69b5f8c3a23c"));

  Bytes ramp(256);
  for (int i = 0; i < 256; ++i) ramp[size_t(i)] = uint8_t(i);
  EXPECT_EQ(*CreateFEC(ramp, 10), Bytes(50, 0));
}

TEST(FecTest, EmptyDataOrLevelZeroGivesNothing) {
  EXPECT_TRUE(CreateFEC({}, 10)->empty());
  EXPECT_TRUE(CreateFEC(AsBytes("data"), 0)->empty());
  EXPECT_TRUE(CreateFEC({}, 0)->empty());
}

TEST(FecTest, ResultLengths) {
  struct Case {
    int level;
    size_t length, parity;
  };
  for (const Case& c : {Case{10, 1, 25}, Case{10, 230, 25}, Case{10, 231, 50}, Case{50, 129, 254}, Case{1, 254, 4}}) {
    EXPECT_EQ(CreateFEC(Bytes(c.length, 0x33), uint8_t(c.level))->size(), c.parity) << c.level << "/" << c.length;
  }
}

TEST(FecTest, SingleByteScalesTheFirstColumn) {
  Bytes parity = *CreateFEC(Bytes{0x9C}, 10);
  ASSERT_EQ(parity.size(), 25u);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(parity[size_t(i)], Model().Mul(encodingMatrixRow(230, 230 + i)[0], 0x9C)) << i;
}

TEST(FecTest, HighLevelsRepeatTheData) {
  const Bytes data = RandomBytes(300, 7);
  for (int level : {100, 101, 200, 255}) {
    Bytes parity = *CreateFEC(data, uint8_t(level));
    ASSERT_EQ(parity.size(), 254 * data.size());
    for (size_t i = 0; i < 254; ++i)
      ASSERT_TRUE(std::equal(data.begin(), data.end(), parity.begin() + long(i * data.size()))) << level << "/" << i;
  }
}

// Lengths chosen to give one-byte shards, shards long enough for the vector paths (s = 70; s = 301 for the
// blocked GFNI loop and its masked tail), a last data shard that is partly filled followed by an all-zero shard,
// and a random length.
std::vector<size_t> LengthsFor(int k, std::mt19937& rng) {
  std::vector<size_t> lengths = {1, size_t(k) + 1, size_t(k) * 70};
  if (k >= 3) lengths.push_back(size_t(k - 2) * 70 + 50);
  if (k % 5 == 0 || k > 250) lengths.push_back(size_t(k) * 301 - 5);
  lengths.push_back(1 + rng() % 3000);
  return lengths;
}

// Runs each test with the coder this processor prefers (false) and with ISA-L forced (true).
class FecKernelTest : public testing::TestWithParam<bool> {
 protected:
  ParityKernel kernel() const { return GetParam() ? ParityKernel::Isal : ParityKernel::Fastest; }
};
INSTANTIATE_TEST_SUITE_P(Kernels, FecKernelTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Isal" : "Preferred"; });

TEST_P(FecKernelTest, MatchesScalarModelForEveryShardCount) {
  std::mt19937 rng(12345);
  for (int k = 1; k <= 254; ++k) {
    const std::vector<Bytes> rows = Model().LagrangeRows(k);
    for (size_t length : LengthsFor(k, rng)) {
      const Bytes data = RandomBytes(length, uint32_t(k * 100003 + length));
      const Bytes before = data;
      auto parity = createParity(data, k, kernel());
      ASSERT_TRUE(parity) << parity.error().message();
      ASSERT_EQ(*parity, Model().Parity(data, rows)) << "k=" << k << " L=" << length;
      ASSERT_EQ(data, before);
    }
  }
}

TEST(FecTest, EveryLevelUsesItsShardCount) {
  const Bytes data = RandomBytes(1000, 99);
  for (int level = 1; level < 256; ++level) {
    ASSERT_EQ(*CreateFEC(data, uint8_t(level)), *createParity(data, dataShardsCount(uint8_t(level)))) << level;
  }
}

// Several segments per shard and more than one thread; the tail leaves a partial shard and zero shards.
TEST_P(FecKernelTest, LargeBufferMatchesScalarModel) {
  const Bytes data = RandomBytes((size_t(3) << 20) - 12345, 2024);
  auto parity = CreateFEC(data, 10, kernel());
  ASSERT_TRUE(parity);
  EXPECT_EQ(*parity, Model().Parity(data, 230));
}

TEST(FecTest, RejectsImpossibleShardCounts) {
  for (int k : {0, 255, -1}) {
    auto r = createParity(AsBytes("x"), k);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid number of data shards: " + std::to_string(k));
  }
}

}  // namespace
}  // namespace qarc
