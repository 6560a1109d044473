// Any bytes given to the index decoder end in a list or an error, within bounded memory, and the stream decoder
// gives exactly the same, whatever the sizes the bytes arrive in.
#include <algorithm>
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
  const size_t piece = size == 0 ? 1 : 1 + data[size - 1] % 64;
  size_t at = 0;
  auto streamed = qarc::DeserializeIndexStream(size, [&](qarc::MutableByteSpan out) -> qarc::Result<size_t> {
    const size_t n = std::min({piece, out.size(), size - at});
    std::copy_n(data + at, n, out.data());
    at += n;
    return n;
  });
  if (streamed.has_value() != entries.has_value()) __builtin_trap();
  if (entries ? *streamed != *entries : streamed.error().message() != entries.error().message()) __builtin_trap();
  return 0;
}
