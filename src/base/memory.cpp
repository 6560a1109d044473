#include "base/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace qarc {
namespace {

constexpr size_t kLargePage = 2u << 20;
constexpr size_t kAdviseFrom = 2 * kLargePage;

void adviseLargePages(uint8_t* data, size_t size) {
#ifdef MADV_HUGEPAGE
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kLargePage - 1) & ~uintptr_t(kLargePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~uintptr_t(kLargePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace

void ReserveLarge(Bytes& buffer, size_t n) {
  if (n <= buffer.capacity()) return;
  buffer.reserve(n);
  if (n >= kAdviseFrom) adviseLargePages(buffer.data(), buffer.capacity());
}

}  // namespace qarc
