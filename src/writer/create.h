// `qarc create`: gathering inputs and writing a single container or a split set (single_writer.h, split_writer.h).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "format/config.h"

namespace qarc {

// Gathers `sourcePaths` in order, reads, checksums and (per-file mode) compresses every file, sets up the keys and
// hands over to the single or split writer. Progress and warnings go to `out`.
Status CreateQARCArchive(const std::string& outputFilePath, const std::vector<std::string>& sourcePaths,
                         const Config& config, std::ostream& out);

}  // namespace qarc
