// Internals of the sealing code, visible to its tests.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "protect/seal.h"

namespace qarc {

// PBKDF2-HMAC-SHA-256 with a 32-byte output (one PRF block), computed one HMAC at a time:
// key = U1 ⊕ … ⊕ Uc with U1 = HMAC(password, salt ‖ 00 00 00 01), Uj = HMAC(password, Uj−1).
// It serves the counts that the library's int parameter cannot carry (above INT_MAX); c = 0 acts as 1.
SecretKey deriveKeyStepwise(std::string_view password, ByteSpan salt, uint32_t iterations);

}  // namespace qarc
