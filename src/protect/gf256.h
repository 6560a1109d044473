// Arithmetic in GF(2^8) defined by x^8 + x^4 + x^3 + x^2 + 1 (0x11D), with 2 as the generator of the
// multiplicative group. These are the field and generator that the parity bytes of a container are defined over.
#pragma once

#include <cstdint>

namespace qarc::gf256 {

// Multiplicative inverse of a non-zero element; Inv(0) yields 0.
uint8_t Inv(uint8_t a);
// a^n with a^0 = 1 for every a (including 0) and 0^n = 0 for n ≥ 1.
uint8_t Pow(uint8_t a, unsigned n);
// The 256 products c ⊗ x for x = 0…255, for multiplying whole rows by one constant.
const uint8_t* MulRow(uint8_t c);

}  // namespace qarc::gf256
