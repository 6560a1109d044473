// A sealed payload (nonce ‖ tag ‖ ciphertext, as EncryptAESGCM lays it out) read where it lies, with no copy of
// its plain bytes anywhere: one streaming pass over the ciphertext verifies the tag and keeps nothing of it but a
// digest of every stretch of kSealedStretch bytes; after that any range of the plaintext is decrypted on its own
// with AES-256-CTR, which is the keystream GCM used for it (the 12-byte nonce gives J0 = nonce ‖ 00000001, and plain
// block i was encrypted under the counter block nonce ‖ be32(i + 2)).
//
// What the second reading of a stretch gives must be what the tag vouched for: the payload may be a file that
// someone changes between the passes, and a CTR plaintext is as malleable as its ciphertext. So each stretch read
// again is checked against its digest before any of it is decrypted; the digests are GMACs under a key drawn for
// this reader alone (never stored, unknown to whoever can change the file), one nonce per stretch. A stretch that
// does not match fails the read with kChangedWhileRead.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/byte_stream.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"
#include "protect/seal.h"

namespace qarc {

constexpr uint64_t kSealedStretch = uint64_t(1) << 20;

inline constexpr std::string_view kChangedWhileRead = "sealed data changed while it was read";

class SealedRanges {
 public:
  // The stretch a reader decrypted last, kept for the reads that follow it. One per thread that reads; any number
  // of windows may read one SealedRanges at once.
  struct Window {
    uint64_t owner = 0;  // the reader whose stretch it holds (0: none)
    uint64_t stretch = 0;
    Bytes cipher;
    Bytes plain;
    Window() = default;
    Window(Window&&) = default;
    Window& operator=(Window&&) = default;
    ~Window();  // wipes the plaintext
  };

  SealedRanges(SealedRanges&&) noexcept;
  SealedRanges& operator=(SealedRanges&&) noexcept;
  ~SealedRanges();

  // Reads the `size` bytes of the payload through `read` (positioned; it must stay valid and may be called from
  // several threads at once) in one pass. Fails as DecryptAESGCM does: "payload too short" below 28 bytes, the
  // authentication error when the tag does not verify; or with the read's error. `random` draws the digest key.
  static Result<SealedRanges> Open(PositionedReader read, uint64_t size, const SecretKey& key,
                                   const RandomSource& random = {});

  uint64_t PlainSize() const;

  // Plain bytes [offset, offset + out.size()), which must lie within PlainSize(). Fails with the read's error, or
  // (kind Authentication) kChangedWhileRead when a stretch no longer matches what was verified.
  Status ReadAt(uint64_t offset, MutableByteSpan out, Window& window) const;

  // A positioned reader of the plain bytes of `sealed`, with a window of its own (for one thread at a time).
  static PositionedReader ReaderOf(std::shared_ptr<const SealedRanges> sealed);

 private:
  struct Impl;
  explicit SealedRanges(std::unique_ptr<Impl> impl);
  Status load(uint64_t stretch, Window& window) const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarc
