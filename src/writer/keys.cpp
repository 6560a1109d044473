/*
 * Builds a run's key material by encryption mode, filling the read salt before deriving the read
 * key from it.
 */
#include "writer/keys.h"

namespace qarc {

KeyMaterial SetUpKeys(const Config& config, const RandomSource& random) {
  KeyMaterial keys;
  if (config.EncryptionMode == 0) return keys;
  keys.readSalt.resize(SaltSize);
  random.Fill(keys.readSalt);
  keys.readKey = DeriveKey(config.ReadPassword, keys.readSalt, config.KDFIterations);
  if (config.EncryptionMode == 2) {
    keys.writeSalt.resize(SaltSize);
    // Drawn second: with a repeatable random source, another order would change both salts.
    random.Fill(keys.writeSalt);
  } else {
    keys.writeSalt = keys.readSalt;
  }
  return keys;
}

}  // namespace qarc
