// Memory hints for large buffers that are filled right after they are made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qarc {

// Asks the operating system to back [data, data + size) with huge pages where it can. Filling tens of megabytes of
// fresh memory otherwise costs one page fault per 4 KiB, which dominates encoding and decoding of large indexes.
// Only a hint: it does nothing for small ranges, where unsupported, or when the system declines.
void AdviseHugePages(void* data, size_t size);

// Reserves room for `count` elements and gives the new storage the hint above before anything touches it.
template <typename T>
void ReserveLargeBuffer(std::vector<T>& buffer, size_t count) {
  buffer.reserve(count);
  AdviseHugePages(buffer.data(), buffer.capacity() * sizeof(T));
}

inline void ReserveLarge(std::vector<uint8_t>& buffer, size_t n) {
  if (n > buffer.capacity()) ReserveLargeBuffer(buffer, n);
}

}  // namespace qarc
