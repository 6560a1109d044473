// Any bytes given to the index decoder end in a list or an error, within bounded memory.
#include <cstddef>
#include <cstdint>

#include "format/file_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entries = qarc::DeserializeIndex({data, size});
  if (entries) {
    // What decodes must encode again and decode to the same records.
    auto again = qarc::DeserializeIndex(qarc::SerializeIndex(*entries));
    if (!again || *again != *entries) __builtin_trap();
  }
  return 0;
}
