// AES-256-GCM sealing in a stream, for regions too large to hold in memory. The payload layout is the one of
// EncryptAESGCM (nonce ‖ tag ‖ ciphertext): a sealer emits the ciphertext piece by piece and gives the 28-byte
// prefix at the end, to be written into the place reserved for it; an opener takes the prefix first, decrypts
// piece by piece and verifies the tag at the end. Its plaintext must not be used before Finish succeeded.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "protect/seal.h"

namespace qarc {

constexpr size_t AESPrefixSize = AESNonceSize + AESTagSize;
using SealPrefix = std::array<uint8_t, AESPrefixSize>;

class StreamSealer {
 public:
  StreamSealer(StreamSealer&&) noexcept;
  StreamSealer& operator=(StreamSealer&&) noexcept;
  ~StreamSealer();
  // Draws a fresh nonce from `random`.
  static Result<StreamSealer> Start(const SecretKey& key, const RandomSource& random);
  // Encrypts `plain` into `cipher` (the same length).
  Status Update(ByteSpan plain, MutableByteSpan cipher);
  // The payload's first 28 bytes: the nonce and the tag over everything passed to Update.
  Result<SealPrefix> Finish();

 private:
  struct Impl;
  explicit StreamSealer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class StreamOpener {
 public:
  StreamOpener(StreamOpener&&) noexcept;
  StreamOpener& operator=(StreamOpener&&) noexcept;
  ~StreamOpener();
  // `prefix` is the payload's first 28 bytes (a shorter payload fails with the text of DecryptAESGCM).
  static Result<StreamOpener> Start(ByteSpan prefix, const SecretKey& key);
  // Decrypts `cipher` into `plain` (the same length). The output is unauthenticated until Finish succeeds.
  Status Update(ByteSpan cipher, MutableByteSpan plain);
  // Verifies the tag: "decryption failed: the password may be incorrect or the data corrupted" when it differs.
  Status Finish();

 private:
  struct Impl;
  explicit StreamOpener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "invalid encryption data: payload too short" for a payload below 28 bytes.
Status checkPayloadSize(uint64_t size);

}  // namespace qarc
