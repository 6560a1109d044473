#include "base/memory.h"

#include "base/platform.h"

#if QARC_HAVE_MALLOC_TUNING
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>

namespace qarc {

void MapLargeBuffersOnTheirOwn() {
#if QARC_HAVE_MALLOC_TUNING
  // Setting the threshold explicitly also stops glibc from adjusting it by itself.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
}

void ReturnFreeMemory() {
#if QARC_HAVE_MALLOC_TUNING
  malloc_trim(0);
#endif
}

void ReleasePages(void* data, size_t size) {
#if QARC_HAVE_MALLOC_TUNING && defined(MADV_DONTNEED)
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  // Rounding inward spares neighbours' bytes on shared edge pages: with 4 KiB pages, 0x3000 bytes
  // at 0x1010 release only 0x2000 to 0x4000.
  uintptr_t begin = (uintptr_t(data) + page - 1) & ~(page - 1);
  uintptr_t end = (uintptr_t(data) + size) & ~(page - 1);
  if (data != nullptr && end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace qarc
