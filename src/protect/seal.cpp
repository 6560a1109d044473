/*
 * Turns a password and salt into an AES-256 key by PBKDF2 with HMAC-SHA256, and encrypts or
 * decrypts whole buffers with AES-256-GCM under such a key. A sealed buffer is laid out as nonce,
 * tag, ciphertext, and both directions rely on that order. Each works in two steps: setUpGCM makes
 * a context holding cipher and key, then the caller adds the nonce, streams the data through
 * cipherUpdate and finishes with the tag. Decrypted bytes are returned only once the tag has
 * verified.
 */
#include "protect/seal.h"

#include "base/memory.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <memory>
#include <new>

#include "protect/seal_internal.h"

namespace qarc {
namespace {

// The cipher API takes int lengths; larger regions go through in pieces of this size.
constexpr size_t kCipherPiece = size_t(1) << 30;


// DeriveKey has no error path, and an OpenSSL failure there (its allocations) must never yield a usable key: it
// leaves as std::bad_alloc, which the operation's GuardAllocation reports as out of memory (base/memory.h).
[[noreturn]] void failedKDF() { throw std::bad_alloc(); }

// Fetched once per process; the provider lookup behind EVP_aes_256_gcm() would otherwise run on every call.
}  // namespace

// A failed fetch is kept as well: the null pointer stays for the life of the process, and setUpGCM
// reports it on every call.
const EVP_CIPHER* aes256gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

namespace {

struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

}  // namespace

// The context is not ready for data yet: the nonce is still unset. Callers run a second init with
// null cipher and key, which keeps the ones set here and adds the nonce.
Result<CipherCtx> setUpGCM(const SecretKey& key, bool encrypt) {
  const EVP_CIPHER* cipher = aes256gcm();
  if (cipher == nullptr) return Fail("failed to set up AES-256-GCM: cipher unavailable");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(OutOfMemory("failed to set up AES-256-GCM: out of memory"));
  int ok = encrypt ? EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nullptr, nullptr)
                   : EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nullptr, nullptr);
  if (ok != 1) return Fail("failed to set up AES-256-GCM");
  return ctx;
}

namespace {

Result<Bytes> allocate(size_t n) {
  return GuardAllocation([&]() -> Result<Bytes> {
    Bytes out;
    ReserveLarge(out, n);
    out.resize(n);
    return out;
  }, "out of memory: cannot hold " + std::to_string(n) + " bytes");
}

}  // namespace

// Handles 2.5 GiB as pieces of 1, 1 and 0.5 GiB. GCM puts out as many bytes as it takes in, so any
// other count is a failure. With n = 0 no call is made and the result is true.
bool cipherUpdate(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* in, uint8_t* out, size_t n) {
  for (size_t done = 0; done < n;) {
    int piece = static_cast<int>(std::min(n - done, kCipherPiece));
    int written = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out + done, &written, in + done, piece)
                     : EVP_DecryptUpdate(ctx, out + done, &written, in + done, piece);
    if (ok != 1 || written != piece) return false;
    done += size_t(piece);
  }
  return true;
}

SecretKey::SecretKey(const SecretKey& other) : bytes_(other.bytes_) {}

SecretKey& SecretKey::operator=(const SecretKey& other) {
  // Without this test, self-assignment would wipe the key before copying it.
  if (this != &other) {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// PBKDF2 written out for counts and lengths that don't fit OpenSSL's int parameters. The key is
// exactly one HMAC-SHA256 output long, so a single PBKDF2 block is enough.
SecretKey deriveKeyStepwise(std::string_view password, ByteSpan salt, uint32_t iterations) {
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) failedKDF();
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) failedKDF();
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  // HMAC needs a non-null key pointer even for an empty password.
  static const unsigned char kNoKey = 0;
  const auto* pw = password.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(password.data());
  if (EVP_MAC_init(ctx.get(), pw, password.size(), params) != 1) failedKDF();

  // The number of the first block, 1, as the four big-endian bytes PBKDF2 appends to the salt.
  const unsigned char blockIndex[4] = {0, 0, 0, 1};
  unsigned char u[AESKeySize];
  size_t outLen = 0;
  if (EVP_MAC_update(ctx.get(), salt.data(), salt.size()) != 1 ||
      EVP_MAC_update(ctx.get(), blockIndex, sizeof blockIndex) != 1 ||
      EVP_MAC_final(ctx.get(), u, &outLen, sizeof u) != 1 || outLen != sizeof u)
    failedKDF();
  SecretKey key;
  std::copy(u, u + sizeof u, key.data());
  // The first HMAC above counts as iteration 1, so the loop starts at 2. At iterations =
  // UINT32_MAX the bound always holds; j then wraps to 0, and the second condition ends the loop.
  for (uint32_t j = 2; j <= iterations && j != 0; ++j) {
    // Re-initialising without a key keeps the password's HMAC key schedule.
    if (EVP_MAC_init(ctx.get(), nullptr, 0, nullptr) != 1 || EVP_MAC_update(ctx.get(), u, sizeof u) != 1 ||
        EVP_MAC_final(ctx.get(), u, &outLen, sizeof u) != 1 || outLen != sizeof u)
      failedKDF();
    for (size_t i = 0; i < sizeof u; ++i) key.data()[i] ^= u[i];
  }
  OPENSSL_cleanse(u, sizeof u);
  return key;
}

SecretKey DeriveKey(std::string_view password, ByteSpan salt, int64_t iterations) {
  // Zero and negative counts become 1, so the narrowing casts below see only 1 to UINT32_MAX.
  if (iterations < 1) iterations = 1;
  if (iterations > int64_t(UINT32_MAX)) iterations = UINT32_MAX;  // the header field is 32 bits wide
  if (iterations > INT_MAX || password.size() > size_t(INT_MAX) || salt.size() > size_t(INT_MAX))
    return deriveKeyStepwise(password, salt, static_cast<uint32_t>(iterations));
  SecretKey key;
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(key.size()), key.data()) != 1)
    failedKDF();
  return key;
}

Result<Bytes> EncryptAESGCM(ByteSpan plaintext, const SecretKey& key, const RandomSource& random) {
  auto ctx = setUpGCM(key, /*encrypt=*/true);
  if (!ctx) return Forward(ctx);
  const size_t n = plaintext.size();
  // Tested by subtraction, since the sum in the allocation below could wrap round to a small size.
  if (n > std::numeric_limits<size_t>::max() - AESNonceSize - AESTagSize)
    return Fail(ErrorKind::TooLarge, "plaintext too large");
  auto out = allocate(n + AESNonceSize + AESTagSize);
  if (!out) return Forward(out);
  uint8_t* nonce = out->data();
  uint8_t* tag = nonce + AESNonceSize;
  uint8_t* ciphertext = tag + AESTagSize;
  // GCM needs a different nonce for every message under one key; a repeat would reveal the XOR of
  // the two plaintexts and make forged tags possible.
  random.Fill({nonce, AESNonceSize});

  int finalLen = 0;
  uint8_t finalBlock[16];
  // No nonce length is set, so OpenSSL takes its GCM default of 12 bytes, here and in
  // DecryptAESGCM. The tag can be fetched only after the final call, which itself puts out no
  // bytes.
  if (EVP_EncryptInit_ex2(ctx->get(), nullptr, nullptr, nonce, nullptr) != 1 ||
      !cipherUpdate(ctx->get(), true, plaintext.data(), ciphertext, n) ||
      EVP_EncryptFinal_ex(ctx->get(), finalBlock, &finalLen) != 1 || finalLen != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_GET_TAG, int(AESTagSize), tag) != 1) {
    OPENSSL_cleanse(out->data(), out->size());
    return Fail("AES-256-GCM encryption failed");
  }
  return out;
}

Result<Bytes> DecryptAESGCM(ByteSpan payload, const SecretKey& key) {
  // This keeps the nonce, tag and subspan reads below in range. A payload of exactly this length
  // is valid: it holds an empty plaintext, whose tag is still checked.
  if (payload.size() < AESNonceSize + AESTagSize) return Fail(tooShortError());
  auto ctx = setUpGCM(key, /*encrypt=*/false);
  if (!ctx) return Forward(ctx);
  const uint8_t* nonce = payload.data();
  uint8_t tag[AESTagSize];
  // Copied because the control call takes a non-const pointer, while the payload is read-only.
  std::copy_n(nonce + AESNonceSize, AESTagSize, tag);
  ByteSpan ciphertext = payload.subspan(AESNonceSize + AESTagSize);
  auto out = allocate(ciphertext.size());
  if (!out) return Forward(out);

  int finalLen = 0;
  uint8_t finalBlock[16];
  // The order matters: the expected tag must be set before the final call, which compares it with
  // the computed one. A wrong key and altered bytes both fail there and give the same error.
  bool opened = EVP_DecryptInit_ex2(ctx->get(), nullptr, nullptr, nonce, nullptr) == 1 &&
                cipherUpdate(ctx->get(), false, ciphertext.data(), out->data(), ciphertext.size()) &&
                EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_SET_TAG, int(AESTagSize), tag) == 1 &&
                EVP_DecryptFinal_ex(ctx->get(), finalBlock, &finalLen) == 1 && finalLen == 0;
  if (!opened) {
    // Unauthenticated plaintext never leaves this function.
    OPENSSL_cleanse(out->data(), out->size());
    return Fail(authFailedError());
  }
  return out;
}

}  // namespace qarc
