/*
 * Checks CRC-32 results against known values, then that splitting a buffer and continuing from the
 * first part's checksum gives the checksum of the whole.
 */
#include "format/crc32.h"

#include <gtest/gtest.h>

namespace qarc {
namespace {

TEST(Crc32Test, KnownAnswers) {
  EXPECT_EQ(Crc32Compute(AsBytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(Crc32Compute({}), 0u);
  EXPECT_EQ(Crc32Compute(AsBytes("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
}

TEST(Crc32Test, UpdateChains) {
  Bytes data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + 7);
  uint32_t whole = Crc32Compute(data);
  // Cuts 0 and 100000 leave one part empty.
  for (size_t cut : {0ul, 1ul, 63ul, 4096ul, 99999ul, 100000ul}) {
    ByteSpan s(data);
    EXPECT_EQ(Crc32Update(Crc32Compute(s.first(cut)), s.subspan(cut)), whole) << cut;
  }
}

}  // namespace
}  // namespace qarc
