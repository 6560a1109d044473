// Internals of the sealing code, visible to its tests.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "protect/seal.h"

namespace qarc {

inline constexpr std::string_view kTooShort = "invalid encryption data: payload too short";
inline constexpr std::string_view kAuthFailed =
    "decryption failed: the password may be incorrect or the data corrupted";

// A payload shorter than its prefix is damage (Corrupt); a tag that does not verify is told apart from damage the
// seal can see, though not from a wrong key (Authentication).
inline Error tooShortError() { return Error(ErrorKind::Corrupt, std::string(kTooShort)); }
inline Error authFailedError() { return Error(ErrorKind::Authentication, std::string(kAuthFailed)); }

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// AES-256-GCM, fetched once per process (null when unavailable).
const EVP_CIPHER* aes256gcm();
// Cipher set-up for one payload: AES-256 with the key, GCM with the default 12-byte nonce. The nonce is set later.
Result<CipherCtx> setUpGCM(const SecretKey& key, bool encrypt);
// Runs the GCM stream over `in` into `out` (same length), piece by piece.
bool cipherUpdate(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* in, uint8_t* out, size_t n);

// PBKDF2-HMAC-SHA-256 with a 32-byte output (one PRF block), computed one HMAC at a time:
// key = U1 ⊕ … ⊕ Uc with U1 = HMAC(password, salt ‖ 00 00 00 01), Uj = HMAC(password, Uj−1).
// It serves the counts that the library's int parameter cannot carry (above INT_MAX); c = 0 acts as 1.
SecretKey deriveKeyStepwise(std::string_view password, ByteSpan salt, uint32_t iterations);

}  // namespace qarc
