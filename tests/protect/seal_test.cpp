/*
 * Tests key derivation, the copying of keys, and one-shot AES-GCM sealing. Published vectors fix
 * the exact output, while round trips and damaged payloads cover the behaviour around it. Sealing
 * takes its nonce from a random source passed in, so a fixed source makes the output repeatable
 * and a real one makes two seals differ. A sealed payload is the nonce, the tag and then the
 * ciphertext, 28 bytes longer than the plaintext.
 */
#include "protect/seal.h"

#include <gtest/gtest.h>

#include <string>

#include "base/random.h"
#include "protect/seal_internal.h"
#include "test_util.h"

namespace qarc {
namespace {

// Both messages are spelled out in full, so a change of wording in the errors returned makes these
// tests fail.
constexpr char kTooShort[] = "invalid encryption data: payload too short";
constexpr char kAuthFailed[] = "decryption failed: the password may be incorrect or the data corrupted";

// Reads two digits at a time; an unpaired last digit is dropped.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Copies the key out into a plain byte vector, which the EXPECT macros can compare and print.
Bytes KeyBytes(const SecretKey& key) { return Bytes(key.data(), key.data() + key.size()); }

// Consecutive byte values make a key whose bytes all differ, so a copy that loses or reorders some
// of them shows up. KeyOf(1) holds 1, 2, 3 and so on; sums past 255 wrap.
SecretKey KeyOf(uint8_t fill) {
  SecretKey key;
  for (size_t i = 0; i < key.size(); ++i) key.data()[i] = uint8_t(fill + i);
  return key;
}

// A random source that gives `fill` bytes only.
RandomSource FixedRandom(uint8_t fill) {
  return RandomSource([fill](std::span<uint8_t> out) {
    for (auto& b : out) b = fill;
  });
}

// PBKDF2-HMAC-SHA-256 vectors of RFC 7914 section 11, truncated to our 32-byte key; the non-ASCII case pins that
// the UTF-8 bytes are used as given (the decomposed spelling of the same word derives another key).
struct KdfCase {
  std::string password;
  std::string salt;
  int64_t iterations;
  const char* keyHex;
};
const KdfCase kKdfCases[] = {
    {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
    {"Password", "NaCl", 80000, "4ddc1f9a8753e5b38e315758593ec76038f07aaabca1c6f932638d0b67bc52f2"},
    {"p\xc3\xa4ssw\xc3\xb6rd", "NaCl", 2, "313c9a18293e46698f5b6d6bbe6a6164c7f6e60b277ce3674011c5c2ef2c3063"},
    {"pa\xcc\x88ssw\xc3\xb6rd", "NaCl", 2, "07fa3bd9a8f5d50a349d82651fbdf0604f4bbaa2427d04810d4298b3ee67db6c"},
};

TEST(DeriveKeyTest, KnownAnswers) {
  for (const auto& c : kKdfCases) {
    EXPECT_EQ(KeyBytes(DeriveKey(c.password, AsBytes(c.salt), c.iterations)), FromHex(c.keyHex)) << c.password;
  }
}

TEST(DeriveKeyTest, StepwiseDerivationMatchesLibrary) {
  // The stepwise path carries counts above INT_MAX; it must agree with the library wherever both can run.
  for (const auto& c : kKdfCases) {
    EXPECT_EQ(KeyBytes(deriveKeyStepwise(c.password, AsBytes(c.salt), uint32_t(c.iterations))), FromHex(c.keyHex));
  }
  Bytes salt(SaltSize, 0x5A);
  // Zero is included because both paths must treat it alike, as a count of one.
  for (uint32_t n : {0u, 1u, 2u, 3u, 1000u}) {
    EXPECT_EQ(KeyBytes(deriveKeyStepwise("", salt, n)), KeyBytes(DeriveKey("", salt, n))) << n;
  }
}

TEST(DeriveKeyTest, CountsBelowOneActAsOne) {
  Bytes salt(SaltSize, 7);
  Bytes one = KeyBytes(DeriveKey("secret", salt, 1));
  EXPECT_EQ(KeyBytes(DeriveKey("secret", salt, 0)), one);
  EXPECT_EQ(KeyBytes(DeriveKey("secret", salt, -5)), one);
  // Shows that the count does affect the key; without this, the equalities above would also hold
  // for a derivation that ignored it.
  EXPECT_NE(KeyBytes(DeriveKey("secret", salt, 2)), one);
}

TEST(SecretKeyTest, CopiesAndAssignmentsCarryTheBytes) {
  SecretKey a = KeyOf(1);
  SecretKey b(a);
  SecretKey c;
  c = a;
  EXPECT_EQ(KeyBytes(b), KeyBytes(a));
  EXPECT_EQ(KeyBytes(c), KeyBytes(a));
  // Self-assignment must keep the bytes, which an assignment that cleared its target before
  // copying would lose.
  c = c;
  EXPECT_EQ(KeyBytes(c), KeyBytes(a));
}

// NIST GCM test case 14: 256-bit zero key, zero 96-bit IV, 16 zero bytes of plaintext.
const char kGcmCipherHex[] = "cea7403d4d606b6e074ec5d3baf39d18";
const char kGcmTagHex[] = "d0d1c8a799996bf0265b98b5d48ab919";

TEST(AESGCMTest, KnownAnswerLaidOutAsNonceTagCiphertext) {
  SecretKey zeroKey;
  // The expected payload is put together in the stored order, with the tag ahead of the
  // ciphertext: 12 + 16 + 16 = 44 bytes.
  Bytes expected(AESNonceSize, 0);
  for (uint8_t b : FromHex(kGcmTagHex)) expected.push_back(b);
  for (uint8_t b : FromHex(kGcmCipherHex)) expected.push_back(b);

  auto opened = DecryptAESGCM(expected, zeroKey);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, Bytes(16, 0));

  // With the random source fixed to the vector's nonce, the whole sealed payload can be compared,
  // not just opened again.
  auto sealed = EncryptAESGCM(Bytes(16, 0), zeroKey, FixedRandom(0));
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(*sealed, expected);
}

TEST(AESGCMTest, NonceComesFromTheRandomSource) {
  auto sealed = EncryptAESGCM(AsBytes("hello"), KeyOf(3), FixedRandom(0xA7));
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 5 + AESNonceSize + AESTagSize);
  EXPECT_EQ(Bytes(sealed->begin(), sealed->begin() + AESNonceSize), Bytes(AESNonceSize, 0xA7));
}

TEST(AESGCMTest, RoundTripsAcrossSizes) {
  SecretKey key = KeyOf(9);
  // 15, 16 and 17 lie around the cipher's 16-byte block, and 0 leaves a payload of nonce and tag
  // alone.
  for (size_t n : {0ul, 1ul, 15ul, 16ul, 17ul, 4096ul, 100003ul}) {
    Bytes plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = uint8_t(i * 31 + 5);
    Bytes before = plain;
    auto sealed = EncryptAESGCM(plain, key, RandomSource());
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), n + 28) << n;
    // Neither sealing nor opening may alter its input; the copies taken beforehand show that.
    EXPECT_EQ(plain, before);
    Bytes sealedCopy = *sealed;
    auto opened = DecryptAESGCM(*sealed, key);
    ASSERT_TRUE(opened) << n << ": " << opened.error().message();
    EXPECT_EQ(*opened, plain) << n;
    EXPECT_EQ(*sealed, sealedCopy);
  }
}

TEST(AESGCMTest, TwoSealsOfTheSamePlaintextDiffer) {
  SecretKey key = KeyOf(2);
  Bytes plain(100, 0x42);
  auto a = EncryptAESGCM(plain, key, RandomSource());
  auto b = EncryptAESGCM(plain, key, RandomSource());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), b->size());
  // Equal plaintexts under one key differ once sealed because each seal draws a fresh nonce; GCM
  // loses its guarantees when a nonce repeats under the same key.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*DecryptAESGCM(*a, key), plain);
  EXPECT_EQ(*DecryptAESGCM(*b, key), plain);
}

TEST(AESGCMTest, ShortPayloadsAndEmptyPlaintext) {
  SecretKey key = KeyOf(4);
  auto empty = EncryptAESGCM({}, key, RandomSource());
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 28u);
  auto opened = DecryptAESGCM(*empty, key);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());

  // The lengths stop one byte below the 28 that just opened as an empty plaintext; 12 is a nonce
  // without a tag. They are refused as corrupt rather than as an authentication failure.
  for (size_t n : {0ul, 1ul, 12ul, 27ul}) {
    auto r = DecryptAESGCM(ByteSpan(*empty).first(n), key);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().message(), kTooShort);
    EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);  // damage the seal can see without a key
  }
}

TEST(AESGCMTest, EverySingleBitFlipFailsToOpen) {
  SecretKey key = KeyOf(5);
  auto sealed = EncryptAESGCM(AsBytes("a small secret"), key, RandomSource());
  ASSERT_TRUE(sealed);
  // The 14-byte text seals to 42 bytes, so 336 bits are flipped in turn across nonce, tag and
  // ciphertext. Bit 100, for example, is bit 4 of byte 12, the first byte of the tag. The length
  // stays valid, so each failure must come from authentication.
  for (size_t bit = 0; bit < sealed->size() * 8; ++bit) {
    Bytes damaged = *sealed;
    damaged[bit / 8] ^= uint8_t(1u << (bit % 8));
    auto r = DecryptAESGCM(damaged, key);
    ASSERT_FALSE(r) << "bit " << bit;
    EXPECT_EQ(r.error().message(), kAuthFailed);
    EXPECT_EQ(r.error().kind(), ErrorKind::Authentication);
  }
}

TEST(AESGCMTest, WrongKeyFailsToOpen) {
  auto sealed = EncryptAESGCM(AsBytes("data"), KeyOf(6), RandomSource());
  ASSERT_TRUE(sealed);
  auto r = DecryptAESGCM(*sealed, KeyOf(7));
  ASSERT_FALSE(r);
  // The message and kind are the same as for damaged bytes, since a failed tag check cannot tell a
  // wrong key from altered data.
  EXPECT_EQ(r.error().message(), kAuthFailed);
  EXPECT_EQ(r.error().kind(), ErrorKind::Authentication);
}

}  // namespace
}  // namespace qarc
