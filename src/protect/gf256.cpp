/*
 * Builds exponent, logarithm and product tables for the field once, on first use, and answers
 * inverses, powers and row products by looking them up.
 */
#include "protect/gf256.h"

#include <array>

namespace qarc::gf256 {
namespace {

struct Tables {
  std::array<uint8_t, 510> exp{};  // doubled so that exp[log a + log b] needs no reduction
  std::array<uint8_t, 256> log{};
  std::array<std::array<uint8_t, 256>, 256> mul{};

  Tables() {
    unsigned x = 1;
    for (unsigned i = 0; i < 255; ++i) {
      exp[i] = exp[i + 255] = uint8_t(x);
      log[x] = uint8_t(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    // Zero has no logarithm, so row and column 0 are skipped and keep their initial zeros.
    for (unsigned a = 1; a < 256; ++a)
      for (unsigned b = 1; b < 256; ++b) mul[a][b] = exp[log[a] + log[b]];
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

uint8_t Inv(uint8_t a) {
  if (a == 0) return 0;
  const Tables& t = tables();
  // For a = 2 the logarithm is 1, giving exp[254] = 0x8E; doubling that gives 0x11C, which reduces
  // to 1.
  return t.exp[(255 - t.log[a]) % 255];
}

uint8_t Pow(uint8_t a, unsigned n) {
  if (n == 0) return 1;
  if (a == 0) return 0;
  const Tables& t = tables();
  return t.exp[(uint64_t(n) * t.log[a]) % 255];
}

const uint8_t* MulRow(uint8_t c) { return tables().mul[c].data(); }

}  // namespace qarc::gf256
