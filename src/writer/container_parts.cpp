#include "writer/container_parts.h"

#include "format/container.h"
#include "protect/zstd_profile.h"
#include "protect/zstd_stream.h"

namespace qarc {

Status checkIndexSize(uint64_t records, uint64_t bytes, bool atLeast) {
  // The limit is inclusive: 1073741824 bytes pass, 1073741825 fail.
  if (bytes <= kMaxIndexSize) return Ok();
  return Fail(ErrorKind::TooLarge, "index too large: " + std::to_string(records) + " entries need " +
                                       (atLeast ? "at least " : "") + std::to_string(bytes) + " bytes (at most " +
                                       std::to_string(kMaxIndexSize) + " can be stored)");
}

void warnAboutRecordCount(uint64_t records, std::ostream& out) {
  if (records <= kCborMaxArrayElements) return;
  out << "Warning: " << records << " entries: readers limited to " << kCborMaxArrayElements
      << " records cannot read this archive\n"
      << std::flush;
}

Result<Bytes> sealIfConfigured(Bytes plain, const Config& config, const KeyMaterial& keys, const RandomSource& random) {
  if (config.EncryptionMode == 0) return plain;
  if (!keys.readKey) return Fail("no key to seal the container with");
  auto sealed = EncryptAESGCM(plain, *keys.readKey, random);
  // Swapping with an empty temporary frees the allocation at once, where clear() could keep its
  // capacity. This happens even if sealing failed.
  Bytes().swap(plain);
  return sealed;
}

MainHeader newHeader(const Config& config, const KeyMaterial& keys, const Environment& env) {
  // An empty salt becomes nullopt, not a zero-length span. The spans only view the salts in keys,
  // which outlives this call.
  auto salt = [](const Bytes& s) -> std::optional<ByteSpan> {
    if (s.empty()) return std::nullopt;
    return ByteSpan(s);
  };
  return createHeader(config, salt(keys.readSalt), salt(keys.writeSalt), env.clock.NowUnixSeconds(),
                      env.random.NewUUIDv4());
}

Result<Bytes> metadataParity(const MainHeader& header, ByteSpan storedIndex, const Config& config,
                             ParityKernel kernel) {
  if (config.FECScheme != 1) return Bytes{};
  return MakeMetadataParity(header.Encode(), storedIndex, MetadataParityLevelFor(config.FECLevel), kernel);
}

void finishRecords(MainHeader& header, Footer& footer, const Clock& clock) {
  footer.UpdateChecksum();
  // Set before the header checksum is taken, so that the checksum is computed with the final time
  // in place.
  header.ModificationTimestamp = UnixTicksToNetTicks(clock.NowUnixSeconds());
  header.UpdateChecksum();
}

namespace {

constexpr int kIndexFrameWorkers = 4;

}  // namespace

Result<Bytes> compressIndex(const RecordList& entries, uint64_t size) {
  if (size < kParallelFrameMin) {
    Bytes whole;
    whole.reserve(size_t(size));
    auto s = entries.Serialize([&](ByteSpan piece) -> Status {
      whole.insert(whole.end(), piece.begin(), piece.end());
      return Ok();
    });
    if (!s) return Forward(s);
    return ZstdEncoder::ForIndex().Compress(whole);
  }
  ZstdStreamEncoder encoder(3, kIndexFrameWorkers);
  Bytes frame;
  ByteSink collect = [&](ByteSpan b) -> Status {
    frame.insert(frame.end(), b.begin(), b.end());
    return Ok();
  };
  if (auto s = encoder.Begin(size); !s) return Forward(s);
  auto s = entries.Serialize([&](ByteSpan piece) { return encoder.Update(piece, collect); });
  if (!s) return Forward(s);
  if (auto f = encoder.Finish(collect); !f) return Forward(f);
  return frame;
}

}  // namespace qarc
