// Large in-memory buffers. On some systems (virtual machines especially) every first touch of a 4 KiB page is an
// expensive fault; buffers of many megabytes are better backed by the system's large pages where it offers them.
#pragma once

#include <cstddef>

#include "base/bytes.h"

namespace qarc {

// Makes `buffer` able to hold `n` bytes without moving (like reserve; throws std::bad_alloc like reserve) and, for
// large sizes, asks the system to back it with large pages. The advice changes nothing but speed and is skipped
// where the system does not support it.
void ReserveLarge(Bytes& buffer, size_t n);

}  // namespace qarc
