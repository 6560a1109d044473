// The key set-up of a create run: mode 0 -> nothing; otherwise a 64-byte read salt drawn from the run's random
// source, the derived read key, and a write salt that is a second draw for mode 2 and the read salt for every other
// non-zero mode.
#pragma once

#include <optional>

#include "base/bytes.h"
#include "base/random.h"
#include "format/config.h"
#include "protect/seal.h"

namespace qarc {

struct KeyMaterial {
  std::optional<SecretKey> readKey;
  Bytes readSalt;
  Bytes writeSalt;
};

KeyMaterial SetUpKeys(const Config& config, const RandomSource& random);

}  // namespace qarc
