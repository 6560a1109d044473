// The key set-up of a create run.
#include "writer/keys.h"

#include <gtest/gtest.h>

#include "protect/seal.h"

namespace qarc {
namespace {

Bytes KeyBytes(const SecretKey& key) { return Bytes(key.data(), key.data() + key.size()); }

Config SealConfig(uint8_t mode) {
  Config config;
  config.EncryptionMode = mode;
  config.ReadPassword = "correct horse";
  config.KDFIterations = 10;
  return config;
}

TEST(SetUpKeysTest, ModeZeroMakesNothing) {
  KeyMaterial keys = SetUpKeys(SealConfig(0));
  EXPECT_FALSE(keys.readKey);
  EXPECT_TRUE(keys.readSalt.empty());
  EXPECT_TRUE(keys.writeSalt.empty());
}

TEST(SetUpKeysTest, SealingModesDeriveFromTheReadSalt) {
  for (uint8_t mode : {1, 2, 3, 255}) {
    Config config = SealConfig(mode);
    KeyMaterial keys = SetUpKeys(config);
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
  KeyMaterial a = SetUpKeys(SealConfig(1));
  KeyMaterial b = SetUpKeys(SealConfig(1));
  EXPECT_NE(a.readSalt, b.readSalt);
  EXPECT_NE(KeyBytes(*a.readKey), KeyBytes(*b.readKey));
}

}  // namespace
}  // namespace qarc
