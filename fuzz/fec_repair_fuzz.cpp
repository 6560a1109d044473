// Random damage to a buffer and its parity, then a repair. Per column: fewer than p/2 damaged shards are restored
// exactly whatever is marked as erased; damage within the decoder's bound (2·unlocated + located ≤ p) is restored
// exactly unless the decoding without erasures finds another solution of fewer than p/2 symbols (which wins);
// damage a little beyond it (see `safe`) is restored or left as it was, never changed into a wrong codeword; a
// column without damage is never touched.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protect/fec.h"
#include "protect/fec_repair.h"

namespace {

constexpr uint8_t kLevels[] = {1, 5, 10, 50};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
  using namespace qarc;
  if (size < 4) return 0;
  const uint8_t level = kLevels[in[0] % 4];
  const size_t length = 1 + ((size_t(in[1]) << 8 | in[2]) % 6000);
  const size_t columns = 1 + in[3] % 64;  // band width
  in += 4;
  size = size - 4;

  Bytes data(length);
  uint32_t x = 2463534242u ^ uint32_t(length);
  for (auto& b : data) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = uint8_t(x);
  }
  auto made = CreateFEC(data, level);
  if (!made) __builtin_trap();
  Bytes parity = std::move(*made);
  const FECGeometry geo = FECGeometryFor(length, level);
  const Bytes cleanData = data, cleanParity = parity;

  // Operations of 5 bytes: offset (2), length (1), value (1), located (1).
  std::vector<DataRange> erasures;
  const size_t total = length + parity.size();
  for (size_t i = 0; i + 5 <= size && i < 5 * 64; i += 5) {
    const size_t at = (size_t(in[i]) << 8 | in[i + 1]) % total;
    const size_t n = 1 + in[i + 2] % 32;
    for (size_t o = at; o < at + n && o < total; ++o) {
      uint8_t v = uint8_t(in[i + 3] ^ (o * 7));
      if (v == 0) v = 1;
      (o < length ? data[o] : parity[o - length]) ^= v;
    }
    if ((in[i + 4] & 1) && at < length) erasures.push_back({at, at + n});
  }
  const Bytes damagedData = data, damagedParity = parity;

  auto stats = DecodeFECInMemory(data, parity, level, true, erasures, ParityKernel::Fastest, columns);
  if (!stats) __builtin_trap();
  // The same damage decoded without erasures.
  Bytes plainData = damagedData, plainParity = damagedParity;
  if (!DecodeFECInMemory(plainData, plainParity, level, true, {}, ParityKernel::Fastest, columns)) __builtin_trap();

  const uint64_t s = geo.shardSize;
  auto value = [&](const Bytes& d, const Bytes& p, int j, uint64_t b) -> int {
    if (j >= geo.k) return p[size_t(j - geo.k) * s + b];
    const uint64_t o = uint64_t(j) * s + b;
    return o < length ? d[o] : -1;
  };
  auto erased = [&](uint64_t o) {
    for (const DataRange& r : erasures)
      if (o >= r.begin && o < r.end) return true;
    return false;
  };
  bool allWithinBound = true;
  for (uint64_t b = 0; b < s; ++b) {
    int damaged = 0, unlocated = 0, located = 0, plainChanged = 0;
    bool restored = true, unchanged = true;
    for (int j = 0; j < 255; ++j) {
      const int clean = value(cleanData, cleanParity, j, b);
      const int hurt = value(damagedData, damagedParity, j, b);
      const int now = value(data, parity, j, b);
      const bool isErased = j < geo.k && erased(uint64_t(j) * s + b) && clean >= 0;
      located += isErased;
      if (clean != hurt) {
        ++damaged;
        unlocated += !isErased;
      }
      plainChanged += value(plainData, plainParity, j, b) != hurt;
      restored &= now == clean;
      unchanged &= now == hurt;
    }
    if (damaged == 0 && !restored) __builtin_trap();  // an intact column was changed
    const bool withinBound = located <= geo.p && 2 * unlocated + located <= geo.p;
    if (2 * damaged < geo.p && !restored) __builtin_trap();  // within half the distance, erasures or not
    // Correctable damage was not corrected, and no solution without the erasures took its place.
    const bool plainWon = !restored && plainChanged > 0 && 2 * plainChanged < geo.p;
    if (withinBound && !restored && !plainWon) __builtin_trap();
    // No wrong "repair" where every solution the decoder accepts (with the erasures, or without them) lies closer
    // to the damaged column than the code's distance p + 1 allows for another codeword. Positions marked as erased
    // count against that distance whether they are damaged or not.
    const bool safe = located <= geo.p && unlocated + located + (geo.p - located) / 2 <= geo.p &&
                      damaged + geo.p / 2 <= geo.p;
    if (safe && !restored && !unchanged) __builtin_trap();
    allWithinBound &= withinBound && !plainWon;
  }
  if (allWithinBound && (!stats->Repairable() || data != cleanData || parity != cleanParity)) __builtin_trap();
  return 0;
}
