// `qarc create`: gathering inputs and writing a single container or a split set.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/spill_buffer.h"
#include "format/config.h"
#include "format/file_entry.h"
#include "protect/seal.h"

namespace qarc {

// Gathers `sourcePaths` in order, reads, checksums and (per-file mode) compresses every file, sets up the keys and
// hands over to the single or split writer. Progress and warnings go to `out`.
Status CreateQARCArchive(const std::string& outputFilePath, const std::vector<std::string>& sourcePaths,
                         const Config& config, std::ostream& out);

// One container at `outputFilePath` from the entries and their stored bytes (in memory or spilled).
Status writeSingleArchive(const std::string& outputFilePath, const std::vector<FileEntry>& fileIndex,
                          SpillBuffer fileDataBlock, const Config& config, const KeyMaterial& keys, std::ostream& out);
Status writeSingleArchive(const std::string& outputFilePath, const std::vector<FileEntry>& fileIndex,
                          Bytes fileDataBlockBytes, const Config& config, const KeyMaterial& keys, std::ostream& out);

// An index container at `outputFilePath` plus data-block files "%s%d" holding at most SplitSize bytes each.
Status writeSplitArchive(const std::string& outputFilePath, const std::vector<FileEntry>& originalFileIndex,
                         SpillBuffer& combinedData, const Config& config, const KeyMaterial& keys, std::ostream& out);
Status writeSplitArchive(const std::string& outputFilePath, const std::vector<FileEntry>& originalFileIndex,
                         const Bytes& combinedData, const Config& config, const KeyMaterial& keys, std::ostream& out);

}  // namespace qarc
