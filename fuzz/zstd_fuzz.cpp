// Any bytes given to the Zstandard decoder end in output or an error, without exhausting memory.
#include <cstddef>
#include <cstdint>

#include "protect/zstd_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto out = qarc::ZstdDecompress({data, size});
  (void)out;
  return 0;
}
