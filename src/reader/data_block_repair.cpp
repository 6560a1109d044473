#include "reader/data_block_repair.h"

#include "protect/fec_stream.h"

namespace qarc {

bool HasDataParity(const MainHeader& header) {
  return !isSplit(header) && header.FECScheme == 1 && header.FECLevel != 0 && header.FECDataLength > 0;
}

Result<CorrectedCopy> CorrectDataBlockCopy(const std::string& archivePath, const MainHeader& header,
                                           std::span<const DataRange> erasures, const std::string& dir) {
  auto extent = DataBlockExtent(header);
  if (!extent) return Fail(extent.error());
  if (FECLength(extent->length, header.FECLevel) != header.FECDataLength)
    return Fail("the data parity does not fit the data block");
  uint64_t size = 0;
  auto source = fs::OpenRegular(archivePath, size);
  if (!source) return Fail(source.error());
  const uint64_t end = header.FECDataOffset + header.FECDataLength;
  if (end < header.FECDataOffset || end > size) return Fail("the data parity runs past the end of the archive");
  auto copy = fs::AtomicFile::CreateIn(dir, 0600);
  if (!copy) return Fail(copy.error());
  if (auto s = copy->file().Seek(extent->offset); !s) return Fail(s.error());
  if (auto s = fs::CopyRange(*source, extent->offset, end - extent->offset, copy->file()); !s) return Fail(s.error());

  fs::File& file = copy->file();
  const uint64_t dataAt = extent->offset, parityAt = header.FECDataOffset;
  FECStreams streams;
  streams.readData = [&file, dataAt](uint64_t at, MutableByteSpan out) { return file.ReadExactAt(dataAt + at, out); };
  streams.readParity = [&file, parityAt](uint64_t at, MutableByteSpan out) {
    return file.ReadExactAt(parityAt + at, out);
  };
  streams.writeData = [&file, dataAt](uint64_t at, ByteSpan in) { return file.WriteAt(dataAt + at, in); };
  streams.writeParity = [&file, parityAt](uint64_t at, ByteSpan in) { return file.WriteAt(parityAt + at, in); };
  auto stats = DecodeFEC(extent->length, header.FECLevel, streams, erasures);
  if (!stats) return Fail(stats.error());
  return CorrectedCopy{std::move(*copy), *stats};
}

}  // namespace qarc
