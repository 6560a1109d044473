// Healing an extraction of a split set from its recovery files: data-block files that are missing or damaged are
// rebuilt into scratch files in the destination directory (removed on every way out, an interruption included)
// and the files that failed are restored again from them. The set itself is never changed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "reader/destination.h"
#include "reader/extract_plan.h"  // OverlapErrors
#include "reader/file_groups.h"
#include "reader/index_reader.h"

namespace qarc {

// Rebuilds the set's damaged data-block files and restores the `failed` groups again from them (groups failed on
// overlapping ranges are not tried). Returns the groups restored; `rebuilt` receives the names of the data-block
// files rebuilt. Nothing is restored when the set has no recovery files or its damage is beyond them.
std::vector<const ChunkGroup*> HealFromRecoveryFiles(const std::string& archivePath, const std::string& destDir,
                                                     const OpenedIndex& index, const std::vector<ChunkGroup>& groups,
                                                     const OverlapErrors& overlaps,
                                                     const std::vector<const ChunkGroup*>& failed, DirChain& dirs,
                                                     bool restoreTimes, const Environment& env,
                                                     std::vector<std::string>& rebuilt);

}  // namespace qarc
