// Healing an extraction from the data block's parity: files of a single container with data parity that failed on
// damage are tried again from a corrected temporary copy of the data block (the archive itself is never changed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "reader/data_block_repair.h"  // HasDataParity: whether a run can heal at all
#include "reader/destination.h"
#include "reader/extract_plan.h"  // OverlapErrors
#include "reader/file_groups.h"
#include "reader/index_reader.h"

namespace qarc {

// Corrects the data block from the parity into a temporary copy in `destDir` and restores the `failed` groups
// again from it. Returns the groups restored; `corrected` receives the number of data-block bytes the parity
// changed. Positions are located from the failing files only in an unsealed block of per-file compression (a failed
// tag or a decoder fault in one global stream locates nothing). Files that failed on overlapping ranges (the
// index's fault: no repair of the block changes it) are not tried again. Restored files get their stored time only
// when `restoreTimes` is set, as in the run that failed them. The spill threshold and the parity kernel are `env`'s.
std::vector<const ChunkGroup*> HealFromParity(const std::string& archivePath, const std::string& destDir,
                                              const OpenedIndex& index, const std::vector<ChunkGroup>& groups,
                                              const OverlapErrors& overlaps,
                                              const std::vector<const ChunkGroup*>& failed, DirChain& dirs,
                                              bool restoreTimes, const Environment& env, uint64_t& corrected);

class BlockSource;

// Restores the `failed` groups again from `source` (planned here), leaving out those that failed on overlapping
// ranges; returns the groups restored. Shared by the two ways of healing.
std::vector<const ChunkGroup*> RestoreFailedAgain(BlockSource& source, const OpenedIndex& index,
                                                  const std::vector<ChunkGroup>& groups,
                                                  const OverlapErrors& overlaps,
                                                  const std::vector<const ChunkGroup*>& failed,
                                                  const std::string& destDir, DirChain& dirs, bool restoreTimes);

}  // namespace qarc
