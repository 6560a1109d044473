#include "writer/stored_block_writer.h"

#include "protect/zstd_stream.h"

namespace qarc {

Status forEachPiece(SpillBuffer& data, uint64_t offset, uint64_t length, Bytes& buffer,
                    const std::function<Status(ByteSpan)>& piece) {
  while (length > 0) {
    const size_t n = size_t(std::min<uint64_t>(length, kStreamPiece));
    ByteSpan view;
    if (!data.spilled()) {
      view = ByteSpan(data.memory()).subspan(size_t(offset), n);
    } else {
      if (buffer.size() < n) buffer.resize(n);
      if (auto s = data.ReadAt(offset, MutableByteSpan(buffer.data(), n)); !s) return s;
      view = ByteSpan(buffer.data(), n);
    }
    if (auto s = piece(view); !s) return s;
    offset += n;
    length -= n;
  }
  return Ok();
}

struct StoredBlockWriter::Impl {
  ByteSink sink;
  std::optional<ZstdStreamEncoder> encoder;
  std::optional<StreamSealer> sealer;
  Bytes cipher;
  bool prefixPending = false;  // the zeros standing for the prefix are still to be emitted

  Status sealed(ByteSpan plain) {
    if (!sealer) return sink(plain);
    if (prefixPending) {
      const uint8_t zeros[AESPrefixSize] = {};
      if (auto s = sink(ByteSpan(zeros, sizeof zeros)); !s) return s;
      prefixPending = false;
    }
    if (plain.empty()) return Ok();
    if (cipher.size() < plain.size()) cipher.resize(plain.size());
    MutableByteSpan out(cipher.data(), plain.size());
    if (auto s = sealer->Update(plain, out); !s) return s;
    return sink(out);
  }
  ByteSink toSeal() {
    return [this](ByteSpan compressed) { return sealed(compressed); };
  }
};

StoredBlockWriter::StoredBlockWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StoredBlockWriter::StoredBlockWriter(StoredBlockWriter&&) noexcept = default;
StoredBlockWriter& StoredBlockWriter::operator=(StoredBlockWriter&&) noexcept = default;
StoredBlockWriter::~StoredBlockWriter() = default;

Result<StoredBlockWriter> StoredBlockWriter::Start(uint64_t plainSize, const Config& config, const KeyMaterial& keys,
                                                   const Environment& env, ByteSink sink) {
  auto w = std::make_unique<Impl>();
  w->sink = std::move(sink);
  if (config.GlobalCompression) {
    w->encoder.emplace(config.CompressionLevel, env.frameWorkers);
    if (auto s = w->encoder->Begin(plainSize); !s) return Forward(s);
  }
  if (config.EncryptionMode != 0) {
    if (!keys.readKey) return Fail("no key to seal the block with");
    auto sealer = StreamSealer::Start(*keys.readKey, env.random);
    if (!sealer) return Forward(sealer);
    w->sealer.emplace(std::move(*sealer));
    w->prefixPending = true;
  }
  return StoredBlockWriter(std::move(w));
}

Status StoredBlockWriter::Update(ByteSpan plain) {
  if (!impl_->encoder) return impl_->sealed(plain);
  return impl_->encoder->Update(plain, impl_->toSeal());
}

Status StoredBlockWriter::UpdateWhole(ByteSpan plain) {
  if (!impl_->encoder) return impl_->sealed(plain);
  return impl_->encoder->UpdateWhole(plain, impl_->toSeal());
}

Result<std::optional<SealPrefix>> StoredBlockWriter::Finish() {
  if (impl_->encoder)
    if (auto s = impl_->encoder->Finish(impl_->toSeal()); !s) return Forward(s);
  if (!impl_->sealer) return std::optional<SealPrefix>();
  if (auto s = impl_->sealed({}); !s) return Forward(s);  // the prefix's place even when there was no data
  auto prefix = impl_->sealer->Finish();
  if (!prefix) return Forward(prefix);
  return std::optional<SealPrefix>(*prefix);
}

}  // namespace qarc
