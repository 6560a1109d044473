// A single container's data block corrected from its parity into a temporary copy, for an extraction whose files
// failed: the archive itself is never changed.
#pragma once

#include <span>
#include <string>

#include "base/environment.h"
#include "base/error.h"
#include "base/fs.h"
#include "format/container.h"
#include "protect/fec_repair.h"

namespace qarc {

struct CorrectedCopy {
  // A sparse temporary file in the destination directory holding the data block and its parity at the offsets
  // they have in the archive (nothing before them); removed when dropped, never committed.
  fs::AtomicFile file;
  FECDecodeStats stats;
};

// Copies the data block and its parity of the archive at `archivePath` into a temporary file in `dir` and corrects
// the copy, decoding `erasures` (ranges of the data block) as known-bad positions where that helps (the syndromes
// by `kernel`). Fails when a file can't be read or written, or when the parity's length does not fit the data block.
Result<CorrectedCopy> CorrectDataBlockCopy(const std::string& archivePath, const MainHeader& header,
                                           std::span<const DataRange> erasures, const std::string& dir,
                                           ParityKernel kernel);

}  // namespace qarc
