// `qarc create`: gathering inputs and writing a single container or a split set (single_writer.h, split_writer.h).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "base/progress.h"
#include "format/config.h"

namespace qarc {

// What a written archive leaves out.
struct CreateSummary {
  uint64_t unreadable = 0;  // inputs that could not be read: the archive holds the rest
};

// How a run reports and what it leaves out beyond the format's configuration.
struct CreateOptions {
  std::vector<std::string> exclude;  // shell-style patterns matched against stored paths and their elements
  bool quiet = false;                // no per-file lines ("Adding: ...")
  ProgressMeter* progress = nullptr;  // bytes read from the inputs, when set
  bool preserve = false;              // keep links, directories, hard links, whole modes, owners, xattrs, holes
};

// Creates the output's temporary file first (a sealed split set whose blocks AES-GCM can't hold is refused even
// before that), then gathers `sourcePaths` in order, reads, checksums and (per-file mode) compresses every file,
// sets up the keys and hands over to the single or split writer. The output's own files are never read as inputs.
// Progress and warnings go to `out`. Salts, nonces, UUIDs, timestamps and the spill threshold come from `env`.
Result<CreateSummary> CreateQARCArchive(const std::string& outputFilePath, const std::vector<std::string>& sourcePaths,
                                        const Config& config, std::ostream& out, const CreateOptions& options = {},
                                        const Environment& env = ProgramEnvironment());

}  // namespace qarc
