// The container file: header, index block, data block, data parity, metadata parity, footer — or, for the index
// container of a split set, header, index block, metadata parity, footer.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/spill_buffer.h"
#include "format/config.h"
#include "format/file_entry.h"
#include "writer/keys.h"

namespace qarc {

// One container at `outputFilePath` from the entries and their stored bytes (in memory or spilled).
Status writeSingleArchive(const std::string& outputFilePath, const std::vector<FileEntry>& fileIndex,
                          SpillBuffer fileDataBlock, const Config& config, const KeyMaterial& keys, std::ostream& out);
Status writeSingleArchive(const std::string& outputFilePath, const std::vector<FileEntry>& fileIndex,
                          Bytes fileDataBlockBytes, const Config& config, const KeyMaterial& keys, std::ostream& out);

// The index container of a split set, whose data blocks are already written.
Status writeIndexContainer(const std::string& outputFilePath, const std::vector<FileEntry>& fileIndex,
                           const Config& config, const KeyMaterial& keys);

}  // namespace qarc
