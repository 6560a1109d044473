// The files of an archive checked as extraction checks them, with nothing written: the pass `test` runs over the
// files beside the region checks of archive_check.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/environment.h"
#include "base/error.h"
#include "base/progress.h"
#include "reader/file_groups.h"
#include "reader/index_reader.h"

namespace qarc {

struct CheckedFiles {
  size_t groups = 0;  // files (groups of chunk entries) checked
  size_t failed = 0;  // files whose check failed
};

// Every file of an opened index rebuilt and checked as extraction checks it (decoder, tag, checksum, chunk ranges),
// with nothing written: `onFile` receives each file's chunks and outcome, in order of first appearance in the index,
// and a failure it returns ends the check with that error. Large blocks (beyond the spill threshold of `env`) are
// opened into scratch files in `scratchDir` (unlinked at once). `progress`, when set, is given the files' declared
// sizes at the start, a streamed file's bytes as they are checked, the rest of each file's declared size with its
// outcome, and the end. Fails when memory runs out or `onFile` fails.
using FileOutcome = std::function<Status(const ChunkGroup& group, const Status& status)>;
Result<CheckedFiles> CheckArchiveFiles(const std::string& archivePath, const OpenedIndex& index,
                                       const std::string& scratchDir, const FileOutcome& onFile,
                                       const Environment& env, ProgressMeter* progress = nullptr);

}  // namespace qarc
