#include "reader/file_check.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/memory.h"
#include "base/ordered_pipeline.h"
#include "base/workers.h"
#include "reader/block_source.h"
#include "reader/destination.h"
#include "reader/extract_plan.h"
#include "reader/restore_file.h"
#include "reader/restore_kinds.h"

namespace qarc {

Result<CheckedFiles> CheckArchiveFiles(const std::string& archivePath, const OpenedIndex& index,
                                       const std::string& scratchDir, const FileOutcome& onFile,
                                       const Environment& env, ProgressMeter* progress) {
  std::vector<ChunkGroup> groups = GroupEntries(index.entries);
  TakeKinds(groups, /*links=*/false);  // directories and hard links hold no bytes of their own to check
  BlockSource blocks(archivePath, index.header, index.readKey, scratchDir, env.spillThreshold);
  blocks.Plan(groups);
  blocks.SetPlainLengths(index.entries);
  DirChain dirs(scratchDir, env.destination);
  const OverlapErrors overlaps = OverlappingRanges(groups, isSplit(index.header));
  // What a file holds in flight is its worker's buffers, not its own; its stored size only keeps the workers from
  // running far ahead of the outcomes taken in order (and from loading blocks far ahead of them).
  std::mutex blockLock;

  // A file's outcome, and the bytes of it its worker counted on the way.
  struct Checked {
    Status status;
    uint64_t counted = 0;
  };
  // Each worker checks files with its own buffers and decoder; the shared block source is touched under the lock
  // only, but for reads of blocks that the files in flight hold.
  struct Checker {
    const MainHeader& header;
    const std::string& scratchDir;
    BlockSource& blocks;
    DirChain& dirs;
    std::mutex& blockLock;
    const std::vector<ChunkGroup>& groups;
    const OverlapErrors& overlaps;
    ProgressMeter* progress;
    std::unique_ptr<RestoreContext> run;

    // The file's outcome; a failure of the run itself (memory ran out) outside it.
    Result<Checked> operator()(size_t g) {
      if (overlaps[g]) return Checked{Fail(*overlaps[g])};
      if (!run) {
        run.reset(new RestoreContext{header, scratchDir, blocks, dirs, {}, {}});
        run->verifyOnly = true;
        run->blockLock = &blockLock;
        run->progress = progress;
      }
      auto status = GuardAllocation([&]() -> Result<Status> { return RestoreFile(groups[g], *run); });
      const uint64_t counted = std::exchange(run->progressed, 0);
      if (!status) return Forward(status);
      return Checked{std::move(*status), counted};
    }
  };
  PipelineLimits limits;
  limits.workers = WorkerCount(2);
  limits.maxItemsAhead = 1024;
  limits.maxCostAhead = uint64_t(64) << 20;
  limits.maxBatchItems = 32;
  limits.maxBatchCost = uint64_t(256) << 10;

  if (progress) {
    uint64_t total = 0;
    for (const ChunkGroup& group : groups) total += DeclaredSize(group);
    progress->Begin(total);
  }
  CheckedFiles summary;
  Status done = RunOrderedPipeline(
      groups.size(), limits,
      [&] { return Checker{index.header, scratchDir, blocks, dirs, blockLock, groups, overlaps, progress, nullptr}; },
      [&](size_t g) { return StoredSize(groups[g]); },
      [&](size_t g, Result<Checked> outcome) -> Status {
        if (!outcome) return Forward(outcome);
        ++summary.groups;
        if (!outcome->status) ++summary.failed;
        if (const uint64_t declared = DeclaredSize(groups[g]); progress && declared > outcome->counted)
          progress->Advance(declared - outcome->counted);
        if (auto s = onFile(groups[g], outcome->status); !s) return s;
        std::lock_guard lock(blockLock);
        blocks.Release(groups[g]);
        return Ok();
      });
  if (progress) progress->End();
  if (!done) return Forward(done);
  return summary;
}

}  // namespace qarc
