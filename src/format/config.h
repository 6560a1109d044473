// Creation settings, filled by the command line and passed by value down to the writers.
#pragma once

#include <cstdint>
#include <string>

namespace qarc {

struct Config {
  int64_t CompressionLevel = 3;
  bool GlobalCompression = false;
  uint8_t EncryptionMode = 0;  // 0: nothing sealed; any other value: sealed with the key from ReadSalt
  std::string ReadPassword;
  uint32_t KDFIterations = 100000;
  uint8_t FECScheme = 0;  // 0: no parity; 1: Reed–Solomon parity
  uint8_t FECLevel = 0;
  int64_t SplitSize = 0;  // bytes; 0 or less: one container
};

}  // namespace qarc
