// SealedRanges: any range of a sealed payload decrypts to the plaintext, the tag is verified before any range is
// read, and bytes that change after that pass are refused where they are read.
#include "protect/sealed_ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "protect/seal_internal.h"
#include "protect/seal_stream.h"
#include "test_util.h"

namespace qarc {
namespace {

SecretKey testKey() { return DeriveKey("pw", Bytes(64, 7), 1); }

// Positioned reads of `bytes`, which the test may change between the passes.
PositionedReader over(const Bytes& bytes) {
  return [&bytes](uint64_t at, MutableByteSpan out) -> Status {
    if (at > bytes.size() || out.size() > bytes.size() - at) return Fail(ErrorKind::Corrupt, "unexpected EOF");
    std::copy_n(bytes.data() + at, out.size(), out.data());
    return Ok();
  };
}

Result<Bytes> readRange(const SealedRanges& sealed, uint64_t offset, size_t n, SealedRanges::Window& window) {
  Bytes out(n);
  if (auto s = sealed.ReadAt(offset, out, window); !s) return Fail(s.error());
  return out;
}

// Ranges at the start and end, within a cipher block, across the 16-byte blocks and across stretches, read in an
// order that moves the window back and forth; lengths on either side of the block and stretch sizes.
TEST(SealedRangesTest, EveryRangeDecryptsToThePlaintext) {
  const uint64_t S = kSealedStretch;
  for (uint64_t size : {uint64_t(0), uint64_t(1), uint64_t(17), S - 1, S, 2 * S + 333}) {
    SCOPED_TRACE("plaintext of " + std::to_string(size) + " bytes");
    const Bytes plain = test::RandomBytes(size_t(size), uint32_t(size));
    auto payload = EncryptAESGCM(plain, testKey(), RandomSource());
    ASSERT_TRUE(payload);
    auto sealed = SealedRanges::Open(over(*payload), payload->size(), testKey());
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(sealed->PlainSize(), size);
    const std::pair<uint64_t, uint64_t> ranges[] = {
        {0, size}, {size - std::min<uint64_t>(size, 5), std::min<uint64_t>(size, 5)}, {size / 2, size - size / 2},
        {std::min<uint64_t>(size, 3), std::min<uint64_t>(size, 20) - std::min<uint64_t>(size, 3)},
        {std::min(size, S - 7), std::min(size, S + 9) - std::min(size, S - 7)}, {0, std::min<uint64_t>(size, 1)}};
    SealedRanges::Window window;
    for (auto [offset, n] : ranges) {
      auto got = readRange(*sealed, offset, size_t(n), window);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(std::equal(got->begin(), got->end(), plain.begin() + offset)) << "at " << offset << ", " << n;
    }
    Bytes one(1);
    EXPECT_FALSE(sealed->ReadAt(size, one, window));  // past the end
  }
}

// The tag is checked before anything can be read: damage anywhere, a wrong key, a payload too short.
TEST(SealedRangesTest, APayloadThatDoesNotVerifyIsRefused) {
  const Bytes plain = test::RandomBytes(size_t(kSealedStretch) + 100, 3);
  auto payload = EncryptAESGCM(plain, testKey(), RandomSource());
  ASSERT_TRUE(payload);
  struct Case {
    const char* name;
    size_t flip;  // the byte flipped, or SIZE_MAX for none
    size_t length;
    SecretKey key;
    std::string_view error;
  } cases[] = {
      {"the tag", AESNonceSize + 3, payload->size(), testKey(), kAuthFailed},
      {"the last stretch", payload->size() - 1, payload->size(), testKey(), kAuthFailed},
      {"the nonce", 0, payload->size(), testKey(), kAuthFailed},
      {"a wrong key", SIZE_MAX, payload->size(), DeriveKey("other", Bytes(64, 7), 1), kAuthFailed},
      {"too short", SIZE_MAX, AESPrefixSize - 1, testKey(), kTooShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes(payload->begin(), payload->begin() + c.length);
    if (c.flip != SIZE_MAX) bytes[c.flip] ^= 0x10;
    auto sealed = SealedRanges::Open(over(bytes), bytes.size(), c.key);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message(), c.error);
  }
}

// A stretch changed after the tag was verified fails where it is read, though a window held it before; the other
// stretch still reads, and so does the changed one once its bytes are as they were.
TEST(SealedRangesTest, BytesChangedAfterTheTagWasCheckedAreRefused) {
  const uint64_t S = kSealedStretch;
  const Bytes plain = test::RandomBytes(size_t(2 * S), 9);
  auto payload = EncryptAESGCM(plain, testKey(), RandomSource());
  ASSERT_TRUE(payload);
  Bytes bytes = *payload;
  auto sealed = SealedRanges::Open(over(bytes), bytes.size(), testKey());
  ASSERT_TRUE(sealed) << sealed.error().message();
  SealedRanges::Window window;
  ASSERT_TRUE(readRange(*sealed, S + 10, 4, window));  // the second stretch, held in the window
  bytes[AESPrefixSize + S + 10] ^= 1;
  ASSERT_TRUE(readRange(*sealed, 0, 4, window));  // the first moves the window away
  auto changed = readRange(*sealed, S + 8, 4, window);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), kChangedWhileRead);
  EXPECT_EQ(changed.error().kind(), ErrorKind::Authentication);
  auto first = readRange(*sealed, S - 4, 4, window);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::equal(first->begin(), first->end(), plain.begin() + (S - 4)));
  bytes[AESPrefixSize + S + 10] ^= 1;  // put back: it reads again
  EXPECT_TRUE(readRange(*sealed, S + 8, 4, window));
}

}  // namespace
}  // namespace qarc
