// One container: header, index block, data block, data parity, metadata parity, footer.
#include <new>

#include "base/memory.h"
#include "protect/fec.h"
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

  const ByteSpan regions[] = {index->stored, dataBlock, dataParity, *metaParity};
  if (auto s = writeContainer(outputFilePath, header, regions, footer); !s) return s;
  out << "\nFile '" << outputFilePath << "' created successfully.\n" << std::flush;
  return Ok();
}

}  // namespace

Status writeSingleArchive(const std::string& outputFilePath, const std::vector<FileEntry>& fileIndex,
                          Bytes fileDataBlockBytes, const Config& config, const KeyMaterial& keys, std::ostream& out) {
  try {
    return writeSingle(outputFilePath, fileIndex, std::move(fileDataBlockBytes), config, keys, out);
  } catch (const std::bad_alloc&) {
    return Fail("out of memory while writing " + outputFilePath);
  }
}

}  // namespace qarc
