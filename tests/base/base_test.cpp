/*
 * Checks the base helpers: errors keep their kind and errno through wrapping and forwarding,
 * allocation failures come back as errors instead of exceptions, integers are stored lowest byte
 * first, and new UUIDs carry their fixed bits. Each test builds its own values and shares no state
 * with the others, so their order doesn't matter.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <new>

#include "base/bytes.h"
#include "base/error.h"
#include "base/memory.h"
#include "base/random.h"
#include "test_util.h"

namespace qarc {
namespace {

TEST(ErrorTest, WrapJoinsWithColonSpaceAndKeepsErrno) {
  // No kind is passed, so NotFound below is derived from errno 2 (ENOENT) and not from the text.
  Error cause("open x: no such file or directory", 2);
  Error e = wrap("failed to read index block", cause);
  EXPECT_EQ(e.message(), "failed to read index block: open x: no such file or directory");
  EXPECT_EQ(e.sys_errno(), 2);
  EXPECT_EQ(e.kind(), ErrorKind::NotFound);
  // Wrapping twice, and forwarding, keep the cause's kind and errno whatever it is.
  for (ErrorKind kind : {ErrorKind::Corrupt, ErrorKind::Authentication, ErrorKind::TooLarge, ErrorKind::Usage}) {
    Error twice = wrap("outer", wrap("inner", Error(kind, "cause")));
    EXPECT_EQ(twice.message(), "outer: inner: cause");
    EXPECT_EQ(twice.kind(), kind);
    // The error crosses from a Result<int> to a Status, so forwarding can't depend on the value
    // type.
    Result<int> failed = Fail(twice);
    Status forwarded = Forward(failed);
    EXPECT_EQ(forwarded.error().kind(), kind);
    EXPECT_EQ(forwarded.error().message(), "outer: inner: cause");
  }
}

// A platform error's kind follows its errno; errors of our own are Internal unless their kind is given.
TEST(ErrorTest, KindOfAPlatformErrorFollowsItsErrno) {
  const struct {
    int sysErrno;
    ErrorKind kind;
  } cases[] = {{ENOENT, ErrorKind::NotFound}, {ENOTDIR, ErrorKind::NotFound}, {EEXIST, ErrorKind::Exists},
               {EACCES, ErrorKind::Platform}, {EIO, ErrorKind::Platform}, {0, ErrorKind::Internal}};
  for (const auto& c : cases) {
    Error e("op path: text", c.sysErrno);
    EXPECT_EQ(e.kind(), c.kind) << c.sysErrno;
    EXPECT_EQ(e.sys_errno(), c.sysErrno);
    EXPECT_EQ(e.IsPlatform(), c.sysErrno != 0) << c.sysErrno;
  }
  EXPECT_FALSE(Error(ErrorKind::Corrupt, "x").IsPlatform());
}

// Memory that can't be had is an error of kind TooLarge with the text the caller names, whichever way it is met.
TEST(MemoryTest, AllocationFailuresAreTooLargeErrors) {
  Bytes buffer;
  // No container can hold UINT64_MAX bytes, so this fails however much memory the machine has.
  Status resized = TryResize(buffer, UINT64_MAX, "read f: file too large to hold in memory");
  ASSERT_FALSE(resized);
  EXPECT_EQ(resized.error().kind(), ErrorKind::TooLarge);
  EXPECT_EQ(resized.error().message(), "read f: file too large to hold in memory");
  Result<int> thrown = GuardAllocation([]() -> Result<int> { throw std::bad_alloc(); }, "out of memory while x");
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind(), ErrorKind::TooLarge);
  EXPECT_EQ(thrown.error().message(), "out of memory while x");
  // std::length_error doesn't derive from std::bad_alloc, so a guard that caught only the latter
  // would let this one out. With no text passed, the default message is expected.
  Status huge = GuardAllocation([]() -> Status {
    Bytes b;
    b.reserve(b.max_size() + 1);  // std::length_error
    return Ok();
  });
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), ErrorKind::TooLarge);
  EXPECT_EQ(huge.error().message(), "out of memory");
}

TEST(BytesTest, LittleEndianRoundTrip) {
  uint8_t buf[8];
  StoreU64(buf, 0x0102030405060708ull);
  EXPECT_EQ(buf[0], 0x08);
  EXPECT_EQ(buf[7], 0x01);
  EXPECT_EQ(LoadU64(buf), 0x0102030405060708ull);
  // The narrower stores reuse the buffer: buf[4] to buf[7] still hold 04 03 02 01 from the 64-bit
  // value, and LoadU32 must not read them.
  StoreU32(buf, 0xA1B2C3D4u);
  EXPECT_EQ(buf[0], 0xD4);
  EXPECT_EQ(LoadU32(buf), 0xA1B2C3D4u);
  StoreU16(buf, 0xBEEF);
  EXPECT_EQ(buf[0], 0xEF);
  EXPECT_EQ(LoadU16(buf), 0xBEEF);
}

TEST(RandomTest, UUIDv4HasVersionAndVariantBits) {
  for (int i = 0; i < 64; ++i) {
    auto u = RandomSource().NewUUIDv4();
    EXPECT_EQ(u[6] & 0xF0, 0x40);
    EXPECT_EQ(u[8] & 0xC0, 0x80);
  }
  // With every random bit set, the fixed bits must be cleared as well as set: 0xFF becomes 0x4F in
  // byte 6 (version 4 in the high half) and 0xBF in byte 8 (top bits 10), while byte 0 stays 0xFF.
  const RandomSource ones([](std::span<uint8_t> out) {
    for (auto& b : out) b = 0xFF;
  });
  auto u = ones.NewUUIDv4();
  EXPECT_EQ(u[6], 0x4F);
  EXPECT_EQ(u[8], 0xBF);
  EXPECT_EQ(u[0], 0xFF);
}

}  // namespace
}  // namespace qarc
