#include "base/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace qarc {
namespace {

void systemRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    size_t n = std::min<size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      std::fputs("qarc: fatal: the secure random source failed\n", stderr);
      std::abort();
    }
    done += n;
  }
}

// UUIDs are cut from a block of 256 drawn at once: one call into the source instead of one per file (each call
// checks the process for a fork). A test source is asked per UUID, so fixed sources give the same UUIDs as always.
constexpr size_t kUuidsPerDraw = 256;

}  // namespace

void RandomSource::Fill(std::span<uint8_t> out) const {
  if (fill_) fill_(out);
  else systemRandom(out);
}

std::array<uint8_t, 16> RandomSource::NewUUIDv4() const {
  std::array<uint8_t, 16> u{};
  if (fill_) {
    fill_(u);
  } else {
    thread_local std::array<uint8_t, 16 * kUuidsPerDraw> pool;
    thread_local size_t used = pool.size();
    if (used == pool.size()) {
      systemRandom(pool);
      used = 0;
    }
    std::copy_n(pool.begin() + long(used), 16, u.begin());
    std::fill_n(pool.begin() + long(used), 16, 0);  // a UUID is handed out once
    used += 16;
  }
  u[6] = uint8_t((u[6] & 0x0F) | 0x40);
  u[8] = uint8_t((u[8] & 0x3F) | 0x80);
  return u;
}

}  // namespace qarc
