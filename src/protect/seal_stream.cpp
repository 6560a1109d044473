#include "protect/seal_stream.h"

#include <openssl/evp.h>

#include "base/random.h"

namespace qarc {

Result<StreamSealer> StreamSealer::Start(const SecretKey& key) {
  auto ctx = setUpGCM(key, /*encrypt=*/true);
  if (!ctx) return Fail(ctx.error());
  StreamSealer sealer(std::move(*ctx));
  SecureRandom({sealer.prefix_.data(), AESNonceSize});
  if (EVP_EncryptInit_ex2(sealer.ctx_.get(), nullptr, nullptr, sealer.prefix_.data(), nullptr) != 1)
    return Fail("AES-256-GCM encryption failed");
  return sealer;
}

Status StreamSealer::Update(ByteSpan plain, MutableByteSpan cipher) {
  if (cipher.size() != plain.size() || !cipherUpdate(ctx_.get(), true, plain.data(), cipher.data(), plain.size()))
    return Fail("AES-256-GCM encryption failed");
  return Ok();
}

Result<SealPrefix> StreamSealer::Finish() {
  int finalLen = 0;
  uint8_t finalBlock[16];
  if (EVP_EncryptFinal_ex(ctx_.get(), finalBlock, &finalLen) != 1 || finalLen != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, int(AESTagSize), prefix_.data() + AESNonceSize) != 1)
    return Fail("AES-256-GCM encryption failed");
  return prefix_;
}

Status checkPayloadSize(uint64_t size) {
  if (size < AESPrefixSize) return Fail(std::string(kTooShort));
  return Ok();
}

Result<StreamOpener> StreamOpener::Start(ByteSpan prefix, const SecretKey& key) {
  if (auto s = checkPayloadSize(prefix.size()); !s) return Fail(s.error());
  auto ctx = setUpGCM(key, /*encrypt=*/false);
  if (!ctx) return Fail(ctx.error());
  StreamOpener opener(std::move(*ctx));
  uint8_t tag[AESTagSize];
  std::copy_n(prefix.data() + AESNonceSize, AESTagSize, tag);
  if (EVP_DecryptInit_ex2(opener.ctx_.get(), nullptr, nullptr, prefix.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(opener.ctx_.get(), EVP_CTRL_AEAD_SET_TAG, int(AESTagSize), tag) != 1)
    return Fail(std::string(kAuthFailed));
  return opener;
}

Status StreamOpener::Update(ByteSpan cipher, MutableByteSpan plain) {
  if (plain.size() != cipher.size() || !cipherUpdate(ctx_.get(), false, cipher.data(), plain.data(), cipher.size()))
    return Fail(std::string(kAuthFailed));
  return Ok();
}

Status StreamOpener::Finish() {
  int finalLen = 0;
  uint8_t finalBlock[16];
  if (EVP_DecryptFinal_ex(ctx_.get(), finalBlock, &finalLen) != 1 || finalLen != 0) return Fail(std::string(kAuthFailed));
  return Ok();
}

}  // namespace qarc
