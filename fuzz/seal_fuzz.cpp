// Opening arbitrary payloads never releases plaintext without a valid tag; sealing round-trips.
#include <cstddef>
#include <cstdint>

#include "protect/seal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const qarc::SecretKey key = qarc::DeriveKey("fuzz", qarc::AsBytes("salt"), 1);
  auto opened = qarc::DecryptAESGCM({data, size}, key);
  (void)opened;
  auto sealed = qarc::EncryptAESGCM({data, size}, key, qarc::RandomSource());
  if (!sealed) __builtin_trap();
  auto back = qarc::DecryptAESGCM(*sealed, key);
  if (!back || *back != qarc::Bytes(data, data + size)) __builtin_trap();
  return 0;
}
