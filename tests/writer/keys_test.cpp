// The key set-up of a create run.
#include "writer/keys.h"

#include <gtest/gtest.h>

#include "protect/seal.h"
#include "test_util.h"

namespace qarc {
namespace {

// Copies the key's bytes into a Bytes, so that the gtest macros can compare two keys by content.
Bytes KeyBytes(const SecretKey& key) { return Bytes(key.data(), key.data() + key.size()); }

Config SealConfig(uint8_t mode) {
  Config config;
  config.EncryptionMode = mode;
  config.ReadPassword = "correct horse";
  // A low count keeps each derivation cheap. SealingModesDeriveFromTheReadSalt passes the same 10
  // to DeriveKey, so the two must change together.
  config.KDFIterations = 10;
  return config;
}

TEST(SetUpKeysTest, ModeZeroMakesNothing) {
  KeyMaterial keys = SetUpKeys(SealConfig(0), RandomSource());
  EXPECT_FALSE(keys.readKey);
  EXPECT_TRUE(keys.readSalt.empty());
  EXPECT_TRUE(keys.writeSalt.empty());
}

TEST(SetUpKeysTest, SealingModesDeriveFromTheReadSalt) {
  // Modes 1, 3 and 255 use one salt for both reading and writing; of the modes tried here, only 2
  // gets a write salt of its own.
  for (uint8_t mode : {1, 2, 3, 255}) {
    Config config = SealConfig(mode);
    KeyMaterial keys = SetUpKeys(config, RandomSource());
    ASSERT_TRUE(keys.readKey) << int(mode);
    ASSERT_EQ(keys.readSalt.size(), SaltSize);
    ASSERT_EQ(keys.writeSalt.size(), SaltSize);
    EXPECT_EQ(KeyBytes(*keys.readKey), KeyBytes(DeriveKey(config.ReadPassword, keys.readSalt, 10))) << int(mode);
    if (mode == 2) {
      EXPECT_NE(keys.writeSalt, keys.readSalt);
    } else {
      EXPECT_EQ(keys.writeSalt, keys.readSalt) << int(mode);
    }
  }
}

TEST(SetUpKeysTest, SaltsAreDrawnFreshEachRun) {
  KeyMaterial a = SetUpKeys(SealConfig(1), RandomSource());
  KeyMaterial b = SetUpKeys(SealConfig(1), RandomSource());
  // Password and iteration count are the same in both runs, so only the salt can make the keys
  // differ.
  EXPECT_NE(a.readSalt, b.readSalt);
  EXPECT_NE(KeyBytes(*a.readKey), KeyBytes(*b.readKey));
}

// The salts are the run's source's first draws, the read salt first: a fixed source gives the same keys.
TEST(SetUpKeysTest, SaltsComeFromTheRunsSource) {
  Bytes draws(2 * SaltSize);
  // One Fill of twice the salt size must yield the same bytes as the salts SetUpKeys draws below
  // from a second generator started at the same seed.
  test::SeededRandom(9).Fill(draws);
  KeyMaterial keys = SetUpKeys(SealConfig(2), test::SeededRandom(9));
  EXPECT_EQ(keys.readSalt, Bytes(draws.begin(), draws.begin() + SaltSize));
  EXPECT_EQ(keys.writeSalt, Bytes(draws.begin() + SaltSize, draws.end()));
  EXPECT_EQ(KeyBytes(*keys.readKey), KeyBytes(*SetUpKeys(SealConfig(2), test::SeededRandom(9)).readKey));
}

}  // namespace
}  // namespace qarc
