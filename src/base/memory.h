// Memory hints for large buffers that are filled right after they are made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qarc {

// Buffers of 4 MiB and more are mapped on their own and given back when freed. Left to itself, glibc raises its
// mmap threshold to the size of every large buffer freed, after which buffers of tens of megabytes come from
// per-thread heaps that keep their memory: resident memory then drifts far above what is in use at any time.
// Called once at the start of the program; a no-op where the allocator has no such setting.
void MapLargeBuffersOnTheirOwn();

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
