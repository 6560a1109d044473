/*
 * Corrects a data block in a scratch copy, leaving the source as it is. The parity's level, length
 * and end are checked before anything is created, then block and parity are copied and the decoder
 * works on the copy with the erasures given and those found.
 */
#include "reader/data_block_repair.h"

#include "protect/fec.h"
#include "protect/fec_file.h"
#include "protect/fec_stream.h"

namespace qarc {

Result<CorrectedCopy> CorrectDataBlockCopy(const std::string& archivePath, const MainHeader& header,
                                           std::span<const DataRange> erasures, const std::string& dir,
                                           ParityKernel kernel) {
  auto data = DataBlockExtent(header);
  if (!data) return Forward(data);
  // The level is tested first, so FECLength only ever sees one within the limit.
  if (header.FECLevel > kMaxFECLevel || FECLength(data->length, header.FECLevel) != header.FECDataLength)
    return Fail(ErrorKind::Corrupt, "the data parity does not fit the data block");
  uint64_t size = 0;
  auto source = fs::OpenRegular(archivePath, size);
  if (!source) return Forward(source);
  const Region parity{header.FECDataOffset, header.FECDataLength};
  if (!parity.Within(size)) return Fail(ErrorKind::Corrupt, "the data parity runs past the end of the archive");
  auto copy = fs::AtomicFile::CreateIn(dir, 0600);
  if (!copy) return Forward(copy);
  // Seeking first keeps archive offsets valid in the copy. With data at 100 and parity from 1100
  // to 1200, one copy of 1100 bytes covers both.
  if (auto s = copy->file().Seek(data->offset); !s) return Forward(s);
  if (auto s = fs::CopyRange(*source, data->offset, parity.End() - data->offset, copy->file()); !s)
    return Forward(s);

  // The runs of zeros a failed sector leaves are erasures too (see AddZeroRuns).
  std::vector<DataRange> located(erasures.begin(), erasures.end());
  if (auto s = AddZeroRunsInFile(*source, data->offset, data->length, located); !s) return Forward(s);
  const FECStreams streams = FileFECStreams(copy->file(), data->offset, parity.offset, /*correct=*/true);
  auto stats = DecodeFEC(data->length, header.FECLevel, streams, located, kernel);
  if (!stats) return Forward(stats);
  return CorrectedCopy{std::move(*copy), *stats};
}

}  // namespace qarc
