#include "writer/container_parts.h"

#include "base/clock.h"
#include "base/fs.h"
#include "protect/fec.h"
#include "protect/zstd_profile.h"

namespace qarc {

Status checkIndexRecordCount(uint64_t records) {
  if (records <= kMaxIndexRecords) return Ok();
  return Fail("too many index entries: " + std::to_string(records) + " (at most " +
              std::to_string(kMaxIndexRecords) + " can be stored)");
}

Result<Bytes> sealIfConfigured(Bytes plain, const Config& config, const KeyMaterial& keys) {
  if (config.EncryptionMode == 0) return plain;
  if (!keys.readKey) return Fail("no key to seal the container with");
  auto sealed = EncryptAESGCM(plain, *keys.readKey);
  Bytes().swap(plain);
  return sealed;
}

Result<IndexBlock> makeIndexBlock(const std::vector<FileEntry>& entries, const Config& config,
                                  const KeyMaterial& keys) {
  IndexBlock block;
  block.uncompressed = SerializeIndex(entries);
  auto stored = sealIfConfigured(ZstdEncoder::ForIndex().Compress(block.uncompressed), config, keys);
  if (!stored) return Fail(stored.error());
  block.stored = std::move(*stored);
  return block;
}

MainHeader newHeader(const Config& config, const KeyMaterial& keys) {
  auto salt = [](const Bytes& s) -> std::optional<ByteSpan> {
    if (s.empty()) return std::nullopt;
    return ByteSpan(s);
  };
  return createHeader(config, salt(keys.readSalt), salt(keys.writeSalt));
}

Result<Bytes> metadataParity(const MainHeader& header, ByteSpan uncompressedIndex, const Config& config) {
  if (config.FECScheme != 1) return Bytes{};
  auto image = header.Encode();
  Bytes metadataToProtect;
  metadataToProtect.reserve(image.size() + uncompressedIndex.size());
  metadataToProtect.insert(metadataToProtect.end(), image.begin(), image.end());
  metadataToProtect.insert(metadataToProtect.end(), uncompressedIndex.begin(), uncompressedIndex.end());
  return CreateFEC(metadataToProtect, 10);
}

void finishRecords(MainHeader& header, Footer& footer) {
  footer.UpdateChecksum();
  header.ModificationTimestamp = UnixTicksToNetTicks(NowUnixSeconds());
  header.UpdateChecksum();
}

Status writeContainer(const std::string& path, const MainHeader& header, std::span<const ByteSpan> regions,
                      const Footer& footer) {
  auto file = fs::AtomicFile::Create(path, 0666);
  if (!file) return Fail(file.error());
  auto headerBytes = header.Encode();
  if (auto s = file->Write(headerBytes); !s) return s;
  for (ByteSpan region : regions) {
    if (auto s = file->Write(region); !s) return s;
  }
  auto footerBytes = footer.Encode();
  if (auto s = file->Write(footerBytes); !s) return s;
  return file->Commit();
}

}  // namespace qarc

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

Result<StoredBlockWriter> StoredBlockWriter::Start(uint64_t plainSize, const Config& config, const KeyMaterial& keys,
                                                   ByteSink sink) {
  StoredBlockWriter w;
  w.sink_ = std::move(sink);
  if (config.GlobalCompression) {
    w.encoder_.emplace(config.CompressionLevel);
    w.encoder_->Begin(plainSize);
  }
  if (config.EncryptionMode != 0) {
    if (!keys.readKey) return Fail("no key to seal the block with");
    auto sealer = StreamSealer::Start(*keys.readKey);
    if (!sealer) return Fail(sealer.error());
    w.sealer_.emplace(std::move(*sealer));
    w.prefixPending_ = true;
  }
  return w;
}

Status StoredBlockWriter::sealed(ByteSpan plain) {
  if (!sealer_) return sink_(plain);
  if (prefixPending_) {
    const uint8_t zeros[AESPrefixSize] = {};
    if (auto s = sink_(ByteSpan(zeros, sizeof zeros)); !s) return s;
    prefixPending_ = false;
  }
  if (plain.empty()) return Ok();
  if (cipher_.size() < plain.size()) cipher_.resize(plain.size());
  MutableByteSpan cipher(cipher_.data(), plain.size());
  if (auto s = sealer_->Update(plain, cipher); !s) return s;
  return sink_(cipher);
}

Status StoredBlockWriter::Update(ByteSpan plain) {
  if (!encoder_) return sealed(plain);
  return encoder_->Update(plain, [this](ByteSpan compressed) { return sealed(compressed); });
}

Result<std::optional<SealPrefix>> StoredBlockWriter::Finish() {
  if (encoder_)
    if (auto s = encoder_->Finish([this](ByteSpan compressed) { return sealed(compressed); }); !s)
      return Fail(s.error());
  if (!sealer_) return std::optional<SealPrefix>();
  if (auto s = sealed({}); !s) return Fail(s.error());  // the prefix's place even when there was no data
  auto prefix = sealer_->Finish();
  if (!prefix) return Fail(prefix.error());
  return std::optional<SealPrefix>(*prefix);
}

}  // namespace qarc
