// Password sealing: PBKDF2-HMAC-SHA-256 keys and AES-256-GCM payloads laid out as nonce(12) ‖ tag(16) ‖ ciphertext.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"

namespace qarc {

constexpr size_t AESNonceSize = 12;
constexpr size_t AESTagSize = 16;
constexpr size_t AESKeySize = 32;
constexpr size_t SaltSize = 64;

// A 32-byte key, wiped when dropped. Never printed or stored.
class SecretKey {
 public:
  SecretKey() = default;
  SecretKey(const SecretKey&);
  SecretKey& operator=(const SecretKey&);
  ~SecretKey();
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return AESKeySize; }

 private:
  std::array<uint8_t, AESKeySize> bytes_{};
};

// PBKDF2-HMAC-SHA-256 over the password's bytes as given; iterations below 1 act as 1. It has no error path: when
// OpenSSL can't derive (it can't allocate), std::bad_alloc leaves for the operation's GuardAllocation.
SecretKey DeriveKey(std::string_view password, ByteSpan salt, int64_t iterations);

// A fresh nonce from `random`; returns nonce ‖ tag ‖ ciphertext (plaintext.size() + 28 bytes).
Result<Bytes> EncryptAESGCM(ByteSpan plaintext, const SecretKey& key, const RandomSource& random);

// "invalid encryption data: payload too short" below 28 bytes (no key used; kind Corrupt);
// "decryption failed: the password may be incorrect or the data corrupted" when the tag does not verify (kind
// Authentication).
// No plaintext is released before the tag is verified.
Result<Bytes> DecryptAESGCM(ByteSpan payload, const SecretKey& key);

}  // namespace qarc
