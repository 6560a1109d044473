/*
 * Carries one AES-256-GCM message through an OpenSSL context that Impl keeps between calls. Start
 * sets the key and nonce, each Update continues the keystream and the tag where the last one
 * stopped, so pieces must come in payload order, and Finish closes the message. The sealer learns
 * its tag only at the end, while the opener is given the expected tag in Start and has it compared
 * in Finish.
 */
#include "protect/seal_stream.h"

#include <openssl/evp.h>

#include "protect/seal_internal.h"

namespace qarc {

struct StreamSealer::Impl {
  CipherCtx ctx;
  // Start fills bytes 0 to 11 with the nonce; bytes 12 to 27 stay zero until Finish writes the
  // tag.
  SealPrefix prefix{};
};

StreamSealer::StreamSealer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamSealer::StreamSealer(StreamSealer&&) noexcept = default;
StreamSealer& StreamSealer::operator=(StreamSealer&&) noexcept = default;
StreamSealer::~StreamSealer() = default;

Result<StreamSealer> StreamSealer::Start(const SecretKey& key, const RandomSource& random) {
  auto ctx = setUpGCM(key, /*encrypt=*/true);
  if (!ctx) return Forward(ctx);
  auto impl = std::make_unique<Impl>();
  impl->ctx = std::move(*ctx);
  random.Fill({impl->prefix.data(), AESNonceSize});
  // The null cipher and key keep what setUpGCM installed, so this call adds only the nonce.
  if (EVP_EncryptInit_ex2(impl->ctx.get(), nullptr, nullptr, impl->prefix.data(), nullptr) != 1)
    return Fail("AES-256-GCM encryption failed");
  return StreamSealer(std::move(impl));
}

Status StreamSealer::Update(ByteSpan plain, MutableByteSpan cipher) {
  if (cipher.size() != plain.size() || !cipherUpdate(impl_->ctx.get(), true, plain.data(), cipher.data(), plain.size()))
    return Fail("AES-256-GCM encryption failed");
  return Ok();
}

Result<SealPrefix> StreamSealer::Finish() {
  int finalLen = 0;
  uint8_t finalBlock[16];
  // GCM pads nothing, so the final call must yield 0 bytes. The tag can be fetched only after it,
  // hence the order of the conditions.
  if (EVP_EncryptFinal_ex(impl_->ctx.get(), finalBlock, &finalLen) != 1 || finalLen != 0 ||
      EVP_CIPHER_CTX_ctrl(impl_->ctx.get(), EVP_CTRL_AEAD_GET_TAG, int(AESTagSize),
                          impl_->prefix.data() + AESNonceSize) != 1)
    return Fail("AES-256-GCM encryption failed");
  return impl_->prefix;
}

Status checkPayloadSize(uint64_t size) {
  // A size of exactly 28 passes: it is a sealed empty plaintext.
  if (size < AESPrefixSize) return Fail(tooShortError());
  return Ok();
}

struct StreamOpener::Impl {
  CipherCtx ctx;
};

StreamOpener::StreamOpener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamOpener::StreamOpener(StreamOpener&&) noexcept = default;
StreamOpener& StreamOpener::operator=(StreamOpener&&) noexcept = default;
StreamOpener::~StreamOpener() = default;

Result<StreamOpener> StreamOpener::Start(ByteSpan prefix, const SecretKey& key) {
  if (auto s = checkPayloadSize(prefix.size()); !s) return Forward(s);
  auto ctx = setUpGCM(key, /*encrypt=*/false);
  if (!ctx) return Forward(ctx);
  auto impl = std::make_unique<Impl>();
  impl->ctx = std::move(*ctx);
  uint8_t tag[AESTagSize];
  std::copy_n(prefix.data() + AESNonceSize, AESTagSize, tag);
  if (EVP_DecryptInit_ex2(impl->ctx.get(), nullptr, nullptr, prefix.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(impl->ctx.get(), EVP_CTRL_AEAD_SET_TAG, int(AESTagSize), tag) != 1)
    return Fail(authFailedError());
  return StreamOpener(std::move(impl));
}

Status StreamOpener::Update(ByteSpan cipher, MutableByteSpan plain) {
  if (plain.size() != cipher.size() || !cipherUpdate(impl_->ctx.get(), false, cipher.data(), plain.data(), cipher.size()))
    return Fail(authFailedError());
  return Ok();
}

Status StreamOpener::Finish() {
  int finalLen = 0;
  uint8_t finalBlock[16];
  // OpenSSL compares the computed tag with the one set in Start; a mismatch makes this call fail.
  if (EVP_DecryptFinal_ex(impl_->ctx.get(), finalBlock, &finalLen) != 1 || finalLen != 0)
    return Fail(authFailedError());
  return Ok();
}

}  // namespace qarc
