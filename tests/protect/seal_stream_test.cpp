/*
 * Seals and opens payloads piece by piece and holds the results against the one-shot functions, in
 * both directions and for failures too. The helpers drive a sealer or opener through its required
 * order: Start, then Update over consecutive pieces, then Finish. Sealing yields the nonce and tag
 * at Finish, whereas opening needs them at Start.
 */
#include "protect/seal_stream.h"

#include <gtest/gtest.h>

#include "protect/seal.h"

namespace qarc {
namespace {

SecretKey testKey() { return DeriveKey("pw", Bytes(64, 7), 1); }

// nonce ‖ tag ‖ ciphertext of `plain` into `payload`, sealed `piece` bytes at a time.
void sealInto(Bytes& payload, ByteSpan plain, const SecretKey& key, size_t piece) {
  auto sealer = StreamSealer::Start(key, RandomSource());
  ASSERT_TRUE(sealer);
  // Room for the prefix is left at the front because the tag depends on all the ciphertext and is
  // known only after the last Update.
  payload.assign(AESPrefixSize + plain.size(), 0);
  for (size_t off = 0; off < plain.size(); off += piece) {
    size_t n = std::min(piece, plain.size() - off);
    EXPECT_TRUE(sealer->Update(plain.subspan(off, n), MutableByteSpan(payload.data() + AESPrefixSize + off, n)));
  }
  auto prefix = sealer->Finish();
  ASSERT_TRUE(prefix);
  std::copy(prefix->begin(), prefix->end(), payload.begin());
}

// GoogleTest's ASSERT macros need a function returning void, so sealInto fills an argument and
// this wrapper returns it.
Bytes sealInPieces(ByteSpan plain, const SecretKey& key, size_t piece) {
  Bytes payload;
  sealInto(payload, plain, key, piece);
  return payload;
}

Result<Bytes> openInPieces(ByteSpan payload, const SecretKey& key, size_t piece) {
  // Clamping lets a payload shorter than the prefix reach Start, whose error must return before
  // the subspan below, which needs at least AESPrefixSize bytes.
  auto opener = StreamOpener::Start(payload.first(std::min(payload.size(), AESPrefixSize)), key);
  if (!opener) return Forward(opener);
  ByteSpan cipher = payload.subspan(AESPrefixSize);
  Bytes plain(cipher.size());
  for (size_t off = 0; off < cipher.size(); off += piece) {
    size_t n = std::min(piece, cipher.size() - off);
    if (auto s = opener->Update(cipher.subspan(off, n), MutableByteSpan(plain.data() + off, n)); !s)
      return Forward(s);
  }
  // Until Finish has accepted the tag, `plain` holds unauthenticated bytes, so a failure here
  // returns the error instead.
  if (auto s = opener->Finish(); !s) return Forward(s);
  return plain;
}

TEST(SealStream, InteroperatesWithOneShotSealing) {
  const SecretKey key = testKey();
  for (size_t n : {size_t(0), size_t(1), size_t(100000)}) {
    Bytes plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = uint8_t(i * 31);
    // Neither 4099 nor 333 is a multiple of the 16-byte cipher block, so later pieces start inside
    // a block.
    Bytes streamed = sealInPieces(plain, key, 4099);
    auto opened = DecryptAESGCM(streamed, key);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, plain);
    auto sealed = EncryptAESGCM(plain, key, RandomSource());
    ASSERT_TRUE(sealed);
    auto back = openInPieces(*sealed, key, 333);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
}

TEST(SealStream, OpenErrorsAreThoseOfDecryptAESGCM) {
  const SecretKey key = testKey();
  Bytes payload = *EncryptAESGCM(Bytes(5000, 1), key, RandomSource());
  Bytes flipped = payload;
  flipped[3000] ^= 1;
  for (const Bytes& bad : {flipped, Bytes(payload.begin(), payload.begin() + 27)}) {
    auto streamed = openInPieces(bad, key, 1000);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().message(), DecryptAESGCM(bad, key).error().message());
    EXPECT_EQ(streamed.error().kind(), DecryptAESGCM(bad, key).error().kind());
  }
  auto wrongKey = openInPieces(payload, DeriveKey("other", Bytes(64, 7), 1), 1000);
  ASSERT_FALSE(wrongKey);
  EXPECT_EQ(wrongKey.error().message(), "decryption failed: the password may be incorrect or the data corrupted");
  EXPECT_EQ(wrongKey.error().kind(), ErrorKind::Authentication);
}

}  // namespace
}  // namespace qarc
