/*
 * Gives files that failed to extract a second try against a corrected copy of the data block.
 * HealFromParity collects the suspect ranges, has the copy made and opens a BlockSource on it;
 * RestoreFailedAgain then plans that source for the failed groups and restores them one by one. An
 * empty result means that nothing was recovered.
 */
#include "reader/parity_heal.h"

#include "reader/block_source.h"
#include "reader/restore_file.h"

namespace qarc {

std::vector<const ChunkGroup*> HealFromParity(const std::string& archivePath, const std::string& destDir,
                                              const OpenedIndex& index, const std::vector<ChunkGroup>& groups,
                                              const OverlapErrors& overlaps,
                                              const std::vector<const ChunkGroup*>& failed, DirChain& dirs,
                                              bool restoreTimes, const Environment& env, uint64_t& corrected) {
  // Half-open ranges: a chunk at offset 100 with 50 stored bytes gives [100, 150). Empty chunks
  // and ends that would wrap past 64 bits are left out.
  std::vector<DataRange> erasures;
  if (!IsSealed(index.header) && DataCompressionOf(index.header) == DataCompression::PerFile)
    for (const ChunkGroup* group : failed)
      for (const FileEntry* chunk : *group)
        if (chunk->DataSize > 0 && chunk->DataSize <= UINT64_MAX - chunk->DataOffset)
          erasures.push_back({chunk->DataOffset, chunk->DataOffset + chunk->DataSize});
  auto copy = CorrectDataBlockCopy(archivePath, index.header, erasures, destDir, env.parityKernel);
  // With no byte changed a retry would read the same data again, so it stops here and leaves
  // `corrected` untouched.
  if (!copy || copy->stats.correctedDataBytes == 0) return {};
  corrected = copy->stats.correctedDataBytes;

  BlockSource healed(copy->file.tempPath(), index.header, index.readKey, destDir, env.spillThreshold);
  return RestoreFailedAgain(healed, index, groups, overlaps, failed, destDir, dirs, restoreTimes);
}

std::vector<const ChunkGroup*> RestoreFailedAgain(BlockSource& source, const OpenedIndex& index,
                                                  const std::vector<ChunkGroup>& groups,
                                                  const OverlapErrors& overlaps,
                                                  const std::vector<const ChunkGroup*>& failed,
                                                  const std::string& destDir, DirChain& dirs, bool restoreTimes) {
  // The two lists run in parallel: `retry` holds copies for planning, `retried` the caller's
  // pointers to return.
  std::vector<ChunkGroup> retry;
  std::vector<const ChunkGroup*> retried;
  for (const ChunkGroup* group : failed) {
    // The subtraction gives the group's position, so `failed` must point into `groups` itself and
    // `overlaps` must be indexed alike.
    if (overlaps[size_t(group - groups.data())]) continue;
    retry.push_back(*group);
    retried.push_back(group);
  }
  source.Plan(retry);
  source.SetPlainLengths(index.entries);
  RestoreContext run{index.header, destDir, source, dirs, {}, {}};
  run.restoreTimes = restoreTimes;
  std::vector<const ChunkGroup*> restored;
  for (size_t i = 0; i < retry.size(); ++i) {
    if (RestoreFile(retry[i], run)) restored.push_back(retried[i]);
    source.Release(retry[i]);
  }
  return restored;
}

}  // namespace qarc
