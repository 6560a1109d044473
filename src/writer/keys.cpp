#include "writer/keys.h"

#include "base/random.h"

namespace qarc {

KeyMaterial SetUpKeys(const Config& config) {
  KeyMaterial keys;
  if (config.EncryptionMode == 0) return keys;
  keys.readSalt.resize(SaltSize);
  SecureRandom(keys.readSalt);
  keys.readKey = DeriveKey(config.ReadPassword, keys.readSalt, config.KDFIterations);
  if (config.EncryptionMode == 2) {
    keys.writeSalt.resize(SaltSize);
    SecureRandom(keys.writeSalt);
  } else {
    keys.writeSalt = keys.readSalt;
  }
  return keys;
}

}  // namespace qarc
