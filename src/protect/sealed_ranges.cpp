/*
 * Gives random access to a sealed payload after one verifying pass. Open feeds each stretch to a
 * StreamOpener and to digestOf, and returns a reader only once the tag has verified. ReadAt then
 * splits a range into stretches and calls load for one the caller's window does not hold; load
 * reads it again, checks its digest and decrypts it. Impl is not modified after Open, so the state
 * that changes between reads lives in the Window.
 */
#include "protect/sealed_ranges.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "base/memory.h"
#include "protect/seal_internal.h"
#include "protect/seal_stream.h"

namespace qarc {
namespace {

using Digest = std::array<uint8_t, AESTagSize>;

// GCM's 32-bit block counter starts at 2 for the first plain block, so at most 2^32 - 2 blocks can be sealed
// under one nonce (the library refuses more).
constexpr uint64_t kMaxCipherBytes = (uint64_t(UINT32_MAX) - 1) * 16;

// The static local makes the fetch happen once, even with several threads; a failed fetch stays
// null, which load checks for.
const EVP_CIPHER* aes256ctr() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  return cipher;
}

// Starts at 1 because a window with owner 0 holds nothing. It is atomic so that readers opened at
// the same time get different numbers.
std::atomic<uint64_t> nextReaderId{1};

// The GMAC of `data` under `ctx`'s key (set up by setUpGCM for encryption) with the stretch's number as its nonce.
bool digestOf(EVP_CIPHER_CTX* ctx, uint64_t stretch, ByteSpan data, Digest& out) {
  uint8_t nonce[AESNonceSize] = {};
  // The number goes in little-endian and the last four bytes stay zero: stretch 258 gives 02 01
  // followed by ten zeros.
  for (int i = 0; i < 8; ++i) nonce[i] = uint8_t(stretch >> (8 * i));
  int length = 0;
  uint8_t none[16];
  // The null output makes `data` additional authenticated data, so the tag covers it and no
  // ciphertext is produced. The key stays in the context, which lets Open use one context for all
  // stretches.
  return EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) == 1 &&
         EVP_EncryptUpdate(ctx, nullptr, &length, data.data(), int(data.size())) == 1 &&
         EVP_EncryptFinal_ex(ctx, none, &length) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(out.size()), out.data()) == 1;
}

}  // namespace

struct SealedRanges::Impl {
  PositionedReader read;
  uint64_t plainSize = 0;
  std::array<uint8_t, AESNonceSize> nonce{};
  SecretKey key;
  SecretKey digestKey;
  std::vector<Digest> digests;  // one per stretch of ciphertext
  // Moves along with Impl, so windows filled before a SealedRanges is moved still match it.
  uint64_t id = 0;
};

SealedRanges::Window::~Window() {
  if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
}

SealedRanges::SealedRanges(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SealedRanges::SealedRanges(SealedRanges&&) noexcept = default;
SealedRanges& SealedRanges::operator=(SealedRanges&&) noexcept = default;
SealedRanges::~SealedRanges() = default;

uint64_t SealedRanges::PlainSize() const { return impl_->plainSize; }

Result<SealedRanges> SealedRanges::Open(PositionedReader read, uint64_t size, const SecretKey& key,
                                        const RandomSource& random) {
  if (auto s = checkPayloadSize(size); !s) return Forward(s);
  SealPrefix prefix;
  if (auto s = read(0, prefix); !s) return Forward(s);
  auto opener = StreamOpener::Start(prefix, key);
  if (!opener) return Forward(opener);
  const uint64_t cipherSize = size - AESPrefixSize;
  // The limit is 68,719,476,704 bytes; a larger payload is refused before buffers are sized or
  // ciphertext is read.
  if (cipherSize > kMaxCipherBytes) return Fail(authFailedError());

  auto impl = std::make_unique<Impl>();
  impl->read = std::move(read);
  impl->plainSize = cipherSize;
  std::copy_n(prefix.begin(), AESNonceSize, impl->nonce.begin());
  impl->key = key;
  random.Fill({impl->digestKey.data(), impl->digestKey.size()});
  impl->id = nextReaderId++;
  auto digester = setUpGCM(impl->digestKey, /*encrypt=*/true);
  if (!digester) return Forward(digester);

  // Rounds up: 2,500,000 bytes make 3 stretches, the last of 402,848 bytes. An empty ciphertext
  // makes none, and Finish still checks its tag.
  const uint64_t stretches = (cipherSize + kSealedStretch - 1) / kSealedStretch;
  Window window;  // its plain buffer takes the unverified output and is wiped with it
  Status ready = GuardAllocation([&]() -> Status {
    impl->digests.resize(size_t(stretches));
    window.cipher.resize(size_t(std::min(cipherSize, kSealedStretch)));
    window.plain.resize(window.cipher.size());
    return Ok();
  });
  if (!ready) return Forward(ready);
  for (uint64_t s = 0; s < stretches; ++s) {
    const size_t n = size_t(std::min(kSealedStretch, cipherSize - s * kSealedStretch));
    const MutableByteSpan cipher(window.cipher.data(), n);
    if (auto r = impl->read(AESPrefixSize + s * kSealedStretch, cipher); !r) return Forward(r);
    if (auto r = opener->Update(cipher, MutableByteSpan(window.plain.data(), n)); !r) return Forward(r);
    // The digest is taken from the same buffer the opener has just consumed. Reading the stretch
    // again for it could record bytes the tag does not cover.
    if (!digestOf(digester->get(), s, cipher, impl->digests[size_t(s)]))
      return Fail("failed to set up AES-256-GCM");
  }
  // Until this succeeds the digests describe unverified bytes, so no reader may be returned
  // earlier.
  if (auto r = opener->Finish(); !r) return Forward(r);
  return SealedRanges(std::move(impl));
}

Status SealedRanges::load(uint64_t stretch, Window& window) const {
  // Disowns the window first: a failure below leaves its buffers half replaced, and a later ReadAt
  // must not take them for the old stretch.
  window.owner = 0;
  const uint64_t begin = stretch * kSealedStretch;
  const size_t n = size_t(std::min(kSealedStretch, impl_->plainSize - begin));
  if (auto s = TryResize(window.cipher, n); !s) return s;
  if (auto s = TryResize(window.plain, n); !s) return s;
  if (auto s = impl_->read(AESPrefixSize + begin, window.cipher); !s) return s;

  auto digester = setUpGCM(impl_->digestKey, /*encrypt=*/true);
  if (!digester) return Forward(digester);
  Digest digest;
  if (!digestOf(digester->get(), stretch, window.cipher, digest)) return Fail("failed to set up AES-256-GCM");
  if (CRYPTO_memcmp(digest.data(), impl_->digests[size_t(stretch)].data(), digest.size()) != 0)
    return Fail(ErrorKind::Authentication, std::string(kChangedWhileRead));

  // The counter block of plain block i is nonce ‖ be32(i + 2); kMaxCipherBytes keeps it from wrapping.
  const uint32_t counter = uint32_t(begin / 16 + 2);
  uint8_t iv[16];
  std::copy(impl_->nonce.begin(), impl_->nonce.end(), iv);
  // Big-endian, as GCM counts. Stretch 1 begins at plain block 65,536, so its counter is 65,538
  // and these bytes are 00 01 00 02.
  for (int i = 0; i < 4; ++i) iv[AESNonceSize + i] = uint8_t(counter >> (24 - 8 * i));
  const EVP_CIPHER* ctr = aes256ctr();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (ctr == nullptr || !ctx) return Fail("failed to set up AES-256-CTR");
  if (EVP_DecryptInit_ex2(ctx.get(), ctr, impl_->key.data(), iv, nullptr) != 1 ||
      !cipherUpdate(ctx.get(), false, window.cipher.data(), window.plain.data(), n))
    return Fail("AES-256-CTR decryption failed");
  window.owner = impl_->id;
  window.stretch = stretch;
  return Ok();
}

Status SealedRanges::ReadAt(uint64_t offset, MutableByteSpan out, Window& window) const {
  // Compares by subtraction because offset + out.size() could overflow. An empty read at the very
  // end passes and leaves the window untouched.
  if (offset > impl_->plainSize || out.size() > impl_->plainSize - offset)
    return Fail(ErrorKind::Internal, "read beyond the end of a sealed block");
  for (size_t done = 0; done < out.size();) {
    const uint64_t at = offset + done;
    const uint64_t stretch = at / kSealedStretch;
    if (window.owner != impl_->id || window.stretch != stretch)
      if (auto s = load(stretch, window); !s) return s;
    const size_t within = size_t(at - stretch * kSealedStretch);
    // Uses the window's real size since the last stretch may be short. With 20 bytes wanted at
    // offset 1,048,570, the first turn copies 6 from stretch 0 and the second 14 from stretch 1.
    // If a later load fails, `out` keeps what was already copied.
    const size_t n = std::min(out.size() - done, window.plain.size() - within);
    std::copy_n(window.plain.data() + within, n, out.data() + done);
    done += n;
  }
  return Ok();
}

PositionedReader SealedRanges::ReaderOf(std::shared_ptr<const SealedRanges> sealed) {
  // Copies of the returned lambda share this window, so they must not run at the same time either.
  auto window = std::make_shared<Window>();
  return [sealed = std::move(sealed), window](uint64_t offset, MutableByteSpan out) {
    return sealed->ReadAt(offset, out, *window);
  };
}

}  // namespace qarc
