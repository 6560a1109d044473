// One container: header, index block, data block, data parity, metadata parity, footer.
#include <new>

#include "base/memory.h"
#include "base/fs.h"
#include "protect/fec.h"
#include "protect/fec_stream.h"
#include "protect/zstd_profile.h"
#include "writer/container_parts.h"
#include "writer/create.h"

namespace qarc {
namespace {

Status writeSingle(const std::string& outputFilePath, const std::vector<FileEntry>& fileIndex, Bytes data,
                   const Config& config, const KeyMaterial& keys, std::ostream& out) {
  if (auto s = checkIndexRecordCount(fileIndex.size()); !s) return s;

  // The entries keep their offsets into the plain buffer; the data block is compressed as a whole, then sealed.
  if (config.GlobalCompression) {
    out << "\nApplying global compression...\n" << std::flush;
    // Appending into a new buffer keeps the frame where the encoder wrote it (no second copy at the peak).
    Bytes frame;
    ReserveLarge(frame, data.size() + data.size() / 128 + (64u << 10));  // more than the largest frame
    ZstdEncoder(config.CompressionLevel).CompressAppend(data, frame);
    data = std::move(frame);
  }
  auto sealed = sealIfConfigured(std::move(data), config, keys);
  if (!sealed) return Fail(sealed.error());
  const Bytes& dataBlock = *sealed;

  auto index = makeIndexBlock(fileIndex, config, keys);
  if (!index) return Fail(index.error());

  MainHeader header = newHeader(config, keys);
  const uint64_t H = HeaderSize, I = index->stored.size(), D = dataBlock.size();
  header.FileIndexOffset = H;
  header.FileIndexLength = I;
  header.FECDataOffset = H + I + D;  // set even without parity: a single container never has 0 here

  Bytes dataParity;
  if (config.FECScheme == 1) {
    auto parity = CreateFEC(dataBlock, config.FECLevel);
    if (!parity) return Fail(parity.error());
    dataParity = std::move(*parity);
  }
  header.FECDataLength = dataParity.size();

  auto metaParity = metadataParity(header, index->uncompressed, config);
  if (!metaParity) return Fail(metaParity.error());

  Footer footer;
  footer.MainIndexOffset = H;
  footer.MainIndexLength = I;
  footer.MetadataFECBlockOffset = H + I + D + dataParity.size();
  footer.MetadataFECBlockLength = metaParity->size();
  finishRecords(header, footer);

  const Region regions[] = {ByteSpan(index->stored), ByteSpan(dataBlock), ByteSpan(dataParity), ByteSpan(*metaParity)};
  if (auto s = writeContainer(outputFilePath, header, regions, footer); !s) return s;
  out << "\nFile '" << outputFilePath << "' created successfully.\n" << std::flush;
  return Ok();
}

// The same container when the stored data has spilled to a scratch file: the data block is compressed and sealed
// in one streaming pass into a second scratch buffer, its parity computed from positioned reads of it, and the
// container assembled with file-to-file copies. The bytes are those of writeSingle (up to the compressed bytes,
// which the encoder is free to choose, and which it in fact chooses the same).
Status writeSingleStreamed(const std::string& outputFilePath, const std::vector<FileEntry>& fileIndex,
                           SpillBuffer data, const Config& config, const KeyMaterial& keys, std::ostream& out) {
  if (auto s = checkIndexRecordCount(fileIndex.size()); !s) return s;
  const std::string dir = fs::Dir(outputFilePath);

  if (config.GlobalCompression) out << "\nApplying global compression...\n" << std::flush;
  std::optional<SpillBuffer> transformed;
  if (config.GlobalCompression || config.EncryptionMode != 0) {
    transformed.emplace(dir, outputFilePath);
    auto writer = StoredBlockWriter::Start(data.size(), config, keys,
                                           [&](ByteSpan stored) { return transformed->Append(stored); });
    if (!writer) return Fail(writer.error());
    Bytes buffer;
    if (auto s = forEachPiece(data, 0, data.size(), buffer, [&](ByteSpan p) { return writer->Update(p); }); !s)
      return s;
    auto prefix = writer->Finish();
    if (!prefix) return Fail(prefix.error());
    if (*prefix)
      if (auto s = transformed->WriteAt(0, **prefix); !s) return s;
    data = SpillBuffer(dir, outputFilePath);  // the plain bytes are no longer needed
  }
  SpillBuffer& dataBlock = transformed ? *transformed : data;

  auto index = makeIndexBlock(fileIndex, config, keys);
  if (!index) return Fail(index.error());

  MainHeader header = newHeader(config, keys);
  const uint64_t H = HeaderSize, I = index->stored.size(), D = dataBlock.size();
  header.FileIndexOffset = H;
  header.FileIndexLength = I;
  header.FECDataOffset = H + I + D;

  SpillBuffer dataParity(dir, outputFilePath);
  if (config.FECScheme == 1) {
    if (!dataBlock.spilled()) {
      auto parity = CreateFEC(dataBlock.memory(), config.FECLevel);
      if (!parity) return Fail(parity.error());
      dataParity = SpillBuffer::FromBytes(std::move(*parity), dir, outputFilePath);
    } else {
      if (auto s = dataParity.AppendZeros(FECLength(D, config.FECLevel)); !s) return s;
      auto s = CreateFECStream(
          D, config.FECLevel, [&](uint64_t off, MutableByteSpan to) { return dataBlock.ReadAt(off, to); },
          [&](uint64_t off, ByteSpan from) { return dataParity.WriteAt(off, from); });
      if (!s) return s;
    }
  }
  header.FECDataLength = dataParity.size();

  auto metaParity = metadataParity(header, index->uncompressed, config);
  if (!metaParity) return Fail(metaParity.error());

  Footer footer;
  footer.MainIndexOffset = H;
  footer.MainIndexLength = I;
  footer.MetadataFECBlockOffset = H + I + D + dataParity.size();
  footer.MetadataFECBlockLength = metaParity->size();
  finishRecords(header, footer);

  const Region regions[] = {ByteSpan(index->stored), dataBlock, dataParity, ByteSpan(*metaParity)};
  if (auto s = writeContainer(outputFilePath, header, regions, footer); !s) return s;
  out << "\nFile '" << outputFilePath << "' created successfully.\n" << std::flush;
  return Ok();
}

}  // namespace

Status writeSingleArchive(const std::string& outputFilePath, const std::vector<FileEntry>& fileIndex,
                          SpillBuffer fileDataBlock, const Config& config, const KeyMaterial& keys, std::ostream& out) {
  try {
    if (fileDataBlock.spilled())
      return writeSingleStreamed(outputFilePath, fileIndex, std::move(fileDataBlock), config, keys, out);
    return writeSingle(outputFilePath, fileIndex, fileDataBlock.TakeMemory(), config, keys, out);
  } catch (const std::bad_alloc&) {
    return Fail("out of memory while writing " + outputFilePath);
  }
}

Status writeSingleArchive(const std::string& outputFilePath, const std::vector<FileEntry>& fileIndex,
                          Bytes fileDataBlockBytes, const Config& config, const KeyMaterial& keys, std::ostream& out) {
  return writeSingleArchive(outputFilePath, fileIndex,
                            SpillBuffer::FromBytes(std::move(fileDataBlockBytes), fs::Dir(outputFilePath),
                                                   outputFilePath),
                            config, keys, out);
}

}  // namespace qarc
