// One road for every container file. The index block's length is known before it is sealed (a seal adds 28
// bytes), so the data block goes straight to its place in the output's temporary file: compressed and sealed there
// in one streaming pass (or in one call while the stored data is in memory, which gives the frame of the
// whole-buffer encoder), its parity computed from positioned reads of it; the index, the records and the seal
// prefix are then written into their places around it. Random draws keep their order: the data block's nonce, the
// index's nonce, then the container UUID.
#include "writer/single_writer.h"

#include <new>
#include <sstream>

#include "base/fs.h"
#include "base/quote.h"
#include "base/memory.h"
#include "format/container.h"
#include "protect/fec.h"
#include "protect/fec_stream.h"
#include "protect/zstd_profile.h"
#include "writer/container_parts.h"
#include "writer/stored_block_writer.h"

namespace qarc {
namespace {

// Writes the stored data block at the file's `offset`; returns its length. `frames`, when set, are the global
// block's frames made already: they take the place of compressing `data`.
Result<uint64_t> writeDataRegion(fs::File& file, uint64_t offset, SpillBuffer& data, const Config& config,
                                 const KeyMaterial& keys, const Environment& env, SpillBuffer* frames) {
  if (frames) {
    Config asStored = config;
    asStored.GlobalCompression = false;
    return writeDataRegion(file, offset, *frames, asStored, keys, env, nullptr);
  }
  if (!config.GlobalCompression && config.EncryptionMode == 0) {  // stored as it is
    if (auto s = file.Seek(offset); !s) return Forward(s);
    const uint64_t size = data.size();
    if (auto s = data.MoveTo(file); !s) return Forward(s);
    return size;
  }
  uint64_t length = 0;
  auto writer = StoredBlockWriter::Start(
      data.size(), config, keys, env,
      [&](ByteSpan stored) -> Status {
        if (auto s = file.WriteAt(offset + length, stored); !s) return s;
        length += stored.size();
        return Ok();
      },
      BlockFrameSize(config, env));
  if (!writer) return Forward(writer);
  if (auto s = writer->WriteAll(data); !s) return Forward(s);
  auto prefix = writer->Finish();
  if (!prefix) return Forward(prefix);
  if (*prefix)
    if (auto s = file.WriteAt(offset, **prefix); !s) return Forward(s);
  return length;
}

// The container at `path` into `atomic`, its temporary file, closed when complete (the caller renames it into
// place); `data` is null for the index container of a split set.
Status writeContainerFile(fs::AtomicFile& atomic, const std::string& path, const RecordList& entries,
                          SpillBuffer* data, const Config& config, const KeyMaterial& keys, const Environment& env,
                          std::ostream& out, SpillBuffer* frames = nullptr) {
  const uint64_t indexSize = entries.SerializedSize();
  if (auto s = checkIndexSize(entries.size(), indexSize); !s) return s;
  if (data) warnAboutRecordCount(entries.size(), out);
  const bool sealed = config.EncryptionMode != 0;

  auto compressed = compressIndex(entries, indexSize);
  if (!compressed) return Forward(compressed);
  Bytes compressedIndex = std::move(*compressed);
  ContainerLayout layout;
  layout.split = data == nullptr;
  layout.index = compressedIndex.size() + (sealed ? AESPrefixSize : 0);

  fs::File& file = atomic.file();
  // Platform errors name the container, not its temporary file.
  auto failed = [&](const Error& e) { return Fail(fs::AtPath(e, "write", path)); };
  // Header and index block are written into their places at the end.
  if (auto s = file.WriteAt(0, Bytes(size_t(layout.DataOffset()))); !s) return failed(s.error());

  if (data) {
    if (config.GlobalCompression) out << "\nApplying global compression...\n" << std::flush;
    auto length = writeDataRegion(file, layout.DataOffset(), *data, config, keys, env, frames);
    if (!length) return failed(length.error());
    layout.data = *length;
    *data = SpillBuffer(fs::Dir(path), path, env.spillThreshold);  // the plain bytes are no longer needed
    if (frames) *frames = SpillBuffer(fs::Dir(path), path, env.spillThreshold);
  }

  auto storedIndex = sealIfConfigured(std::move(compressedIndex), config, keys, env.random);
  if (!storedIndex) return Forward(storedIndex);
  if (storedIndex->size() != layout.index) return Fail("sealed index block of unexpected length");
  if (auto s = file.WriteAt(layout.IndexOffset(), *storedIndex); !s) return failed(s.error());

  MainHeader header = newHeader(config, keys, env);
  if (data && config.FECScheme == 1) {
    layout.dataParity = FECLength(layout.data, config.FECLevel);
    const uint64_t at = layout.DataOffset(), parityAt = layout.DataParityOffset();
    auto s = CreateFECStream(
        layout.data, config.FECLevel, [&](uint64_t off, MutableByteSpan to) { return file.ReadExactAt(at + off, to); },
        [&](uint64_t off, ByteSpan from) { return file.WriteAt(parityAt + off, from); }, env.parityKernel);
    if (!s) return failed(s.error());
  }
  layout.SetHeaderRegions(header);

  auto metaParity = metadataParity(header, *storedIndex, config, env.parityKernel);
  if (!metaParity) return Forward(metaParity);
  layout.metadataParity = metaParity->size();

  Footer footer;
  layout.SetFooterRegions(footer);
  finishRecords(header, footer, env.clock);

  if (auto s = file.WriteAt(layout.MetadataParityOffset(), *metaParity); !s) return failed(s.error());
  if (auto s = file.WriteAt(layout.FooterOffset(), footer.Encode()); !s) return failed(s.error());
  if (auto s = file.WriteAt(0, header.Encode()); !s) return failed(s.error());
  return atomic.Close();
}

}  // namespace

Result<fs::AtomicFile> CreateContainerFile(const std::string& path, uint32_t newMode) {
  // Only a regular file's bits are kept: a link or anything else at the path is replaced like a missing file.
  if (auto existing = fs::Lstat(path); existing && existing->type == fs::FileType::Regular)
    return fs::AtomicFile::Create(path, existing->mode & 0777, /*exactMode=*/true);
  return fs::AtomicFile::Create(path, newMode);
}

Status CheckSealable(uint64_t plainSize, const Config& config) {
  if (config.EncryptionMode == 0) return Ok();
  const uint64_t sealed = config.GlobalCompression ? ZstdCompressBound(plainSize) : plainSize;
  if (sealed <= kMaxSealedBytes) return Ok();
  return Fail(ErrorKind::TooLarge, "a data block of " + std::to_string(sealed) + " bytes can't be encrypted in one piece (AES-GCM " +
              "allows at most " + std::to_string(kMaxSealedBytes) + " bytes): use --split to write smaller blocks");
}

Status writeSingleArchive(fs::AtomicFile file, const std::string& outputFilePath,
                          const RecordList& fileIndex, SpillBuffer fileDataBlock, const Config& config,
                          const KeyMaterial& keys, const Environment& env, std::ostream& out,
                          std::optional<CompressedFrames> frames) {
  if (auto s = CheckSealable(frames ? frames->plainSize : fileDataBlock.size(), config); !s) return s;
  auto written = GuardAllocation(
      [&] {
        return writeContainerFile(file, outputFilePath, fileIndex, &fileDataBlock, config, keys, env, out,
                                  frames ? &frames->stored : nullptr);
      },
      "out of memory while writing " + outputFilePath);
  if (!written) return written;
  if (auto s = file.Commit(); !s) return s;
  out << "\nFile '" << PrintableOrQuoted(outputFilePath) << "' created successfully.\n" << std::flush;
  return Ok();
}

Status writeIndexContainer(fs::AtomicFile& file, const std::string& outputFilePath,
                           const RecordList& fileIndex, const Config& config, const KeyMaterial& keys,
                           const Environment& env) {
  std::ostringstream none;
  return writeContainerFile(file, outputFilePath, fileIndex, nullptr, config, keys, env, none);
}

}  // namespace qarc
