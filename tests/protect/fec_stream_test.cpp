/*
 * Computes parity through positioned read and write callbacks and compares it with what CreateFEC
 * returns for the same bytes in memory. The callbacks serve slices of local buffers and check that
 * each request stays inside them. A second test covers the inputs that need no callback at all and
 * the error path of a failing read.
 */
#include "protect/fec_stream.h"

#include <gtest/gtest.h>

#include <random>

#include "protect/fec.h"

namespace qarc {
namespace {

// Parity from positioned reads of `data`, in bands of `columns`, by ISA-L, equals CreateFEC in memory byte for byte.
TEST(FecStream, EqualsCreateFECInMemory) {
  std::mt19937 rng(5);
  for (uint8_t level : {uint8_t(1), uint8_t(10), uint8_t(50), uint8_t(100)}) {
    // At level 10, with 230 data shards, 244 bytes make two-byte shards and 50 parity bytes, while
    // 1 MiB makes shards of 4560 bytes, wider than one band of 1000 columns.
    for (size_t n : {size_t(1), size_t(244), size_t(100003), size_t(1) << 20}) {
      Bytes data(n);
      for (auto& b : data) b = uint8_t(rng());
      auto expected = CreateFEC(data, level);
      ASSERT_TRUE(expected);
      ASSERT_EQ(FECLength(n, level), expected->size());
      // The filler is nonzero so that parity bytes left unwritten do not pass for zero parity.
      Bytes parity(expected->size(), 0xEE);
      size_t reads = 0;
      auto s = CreateFECStream(
          n, level,
          [&](uint64_t off, MutableByteSpan out) -> Status {
            EXPECT_LE(off + out.size(), n);
            std::copy_n(data.data() + off, out.size(), out.data());
            ++reads;
            return Ok();
          },
          [&](uint64_t off, ByteSpan in) -> Status {
            EXPECT_LE(off + in.size(), parity.size());
            std::copy(in.begin(), in.end(), parity.begin() + long(off));
            return Ok();
          },
          ParityKernel::Isal, /*columns=*/1000);  // against CreateFEC's kernel: the same bytes either way
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(parity, *expected) << "level " << int(level) << " size " << n;
      EXPECT_GT(reads, 0u);
    }
  }
}

TEST(FecStream, NothingForEmptyDataOrLevelZeroAndReadErrorsPassUp) {
  // The `auto` parameter lets one lambda stand in for both the reader and the writer.
  auto never = [](uint64_t, auto) -> Status { return Fail("unexpected call"); };
  EXPECT_TRUE(CreateFECStream(0, 10, never, never));
  EXPECT_TRUE(CreateFECStream(100, 0, never, never));
  EXPECT_EQ(FECLength(0, 10), 0u);
  auto s = CreateFECStream(100, 10, [](uint64_t, MutableByteSpan) -> Status { return Fail("read failed"); }, never);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "read failed");
}

}  // namespace
}  // namespace qarc
