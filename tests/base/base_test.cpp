#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"
#include "test_util.h"

namespace qarc {
namespace {

TEST(ErrorTest, WrapJoinsWithColonSpaceAndKeepsErrno) {
  Error cause("open x: no such file or directory", 2);
  Error e = wrap("failed to read index block", cause);
  EXPECT_EQ(e.message(), "failed to read index block: open x: no such file or directory");
  EXPECT_EQ(e.sys_errno(), 2);
}

TEST(BytesTest, LittleEndianRoundTrip) {
  uint8_t buf[8];
  StoreU64(buf, 0x0102030405060708ull);
  EXPECT_EQ(buf[0], 0x08);
  EXPECT_EQ(buf[7], 0x01);
  EXPECT_EQ(LoadU64(buf), 0x0102030405060708ull);
  StoreU32(buf, 0xA1B2C3D4u);
  EXPECT_EQ(buf[0], 0xD4);
  EXPECT_EQ(LoadU32(buf), 0xA1B2C3D4u);
  StoreU16(buf, 0xBEEF);
  EXPECT_EQ(buf[0], 0xEF);
  EXPECT_EQ(LoadU16(buf), 0xBEEF);
}

TEST(RandomTest, UUIDv4HasVersionAndVariantBits) {
  for (int i = 0; i < 64; ++i) {
    auto u = NewUUIDv4();
    EXPECT_EQ(u[6] & 0xF0, 0x40);
    EXPECT_EQ(u[8] & 0xC0, 0x80);
  }
  test::SeamGuard seams;
  SetRandomSourceForTesting([](std::span<uint8_t> out) {
    for (auto& b : out) b = 0xFF;
  });
  auto u = NewUUIDv4();
  EXPECT_EQ(u[6], 0x4F);
  EXPECT_EQ(u[8], 0xBF);
  EXPECT_EQ(u[0], 0xFF);
}

}  // namespace
}  // namespace qarc
