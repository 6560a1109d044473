// ExtractArchive: the one extraction loop. The index is read (from the metadata parity's rebuilt header and index
// block when they are damaged: index_heal) and planned (extract_plan), every selected file is
// restored in order of first appearance (restore_file) into the destination (destination), its lines printed as
// it goes (extract_lines); files that failed in a container with data parity are tried again from a corrected copy
// of the data block (parity_heal).
//
// A file's stored bytes come from the block cache (BlockSource), or, in globally compressed blocks laid out as the
// writers lay them out, from the one pass of the decoder over the blocks (BlockCursor): the
// files take their bytes as the decoder produces them, with no copy of the plain block anywhere. What is printed
// and restored is the same either way, a block damaged part-way included.
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "format/recovery_set.h"
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "reader/block_cursor.h"
#include "base/buffer_pool.h"
#include "base/fs.h"
#include "base/memory.h"
#include "base/ordered_pipeline.h"
#include "base/workers.h"
#include "base/quote.h"
#include "reader/block_source.h"
#include "reader/dest_path.h"
#include "reader/destination.h"
#include "reader/extract.h"
#include "reader/extract_lines.h"
#include "reader/extract_plan.h"
#include "reader/file_groups.h"
#include "reader/index_heal.h"
#include "reader/index_reader.h"
#include "reader/parity_heal.h"
#include "reader/recovery_heal.h"
#include "reader/restore_file.h"
#include "reader/restore_kinds.h"
#include "reader/selection.h"

namespace qarc {
namespace {

// The file's outcome, then the warning of a time that could not be set on it. True when it was restored.
bool report(ExtractLines& lines, const ChunkGroup& group, const Status& status, RestoreContext& run) {
  lines.Outcome(group, status, std::exchange(run.progressed, 0));
  if (status && run.time.failure) lines.TimeNotSet(group, *run.time.failure);
  run.time = {};
  return bool(status);
}

// A file from the global blocks' one pass. Its checksum failure is held until the decoder's outcome over the rest of
// the block is known (see ExtractLines).
bool restoreFromCursor(const ChunkGroup& group, BlockCursor& block, RestoreContext& run, ExtractLines& lines) {
  const FileEntry& first = **std::find_if(group.begin(), group.end(), [](const FileEntry* c) { return c->DataSize > 0; });
  Status status = block.SkipTo(first, first.DataOffset);
  if (status) {
    run.checksumFailed = false;
    status = RestoreFromReader(group, block.Stored(group), StoredSize(group), run);
    // A file that failed before taking all its bytes: a fault of the block within them is its outcome.
    if (!status)
      if (auto s = block.SkipRest(group); !s) status = s;
  }
  if (!status && run.checksumFailed) {
    lines.HeldChecksumFailure(group, status.error().message(), std::exchange(run.progressed, 0));
    return false;
  }
  return report(lines, group, status, run);
}

// Runs `inTurn(g, decoded)` for every group in order on this thread, while worker threads decode the small files
// ahead (each with its own decoder and buffers; the block source is shared under a lock). Files go to the workers
// in runs (up to 32 files or 1 MiB), so that small files cost one hand-off per run. A failure of the run itself
// (memory for a worker's buffers) ends it.
template <class InTurn>
Status restoreDecodingAhead(const std::vector<ChunkGroup>& groups, const OverlapErrors& overlaps,
                            RestoreContext& run, InTurn& inTurn) {
  constexpr size_t kRunFiles = 32;
  constexpr uint64_t kRunCost = uint64_t(1) << 20;
  std::mutex blockLock;
  run.blockLock = &blockLock;
  // Buffers of files decoded ahead come back once the file is written, for the next files: fresh memory costs a
  // page fault per 4 KiB, more than decoding into it. 4 MiB of them, and 4 MiB decoded ahead, are as fast as 8 and
  // 8, and those as fast as 32 and 16 (copies of /usr/include, small and mixed trees, a million small files); a
  // million files then extract in 13 MiB less.
  BufferPool pool(4096, size_t(4) << 20);
  // What a file holds in flight: its decoded bytes (at most what is decoded ahead) and its stored bytes; a run
  // holds the sum.
  struct Run {
    size_t begin, end;
    uint64_t cost;
  };
  std::vector<Run> runs;
  for (size_t g = 0; g < groups.size(); ++g) {
    const uint64_t cost = std::min<uint64_t>(StoredSize(groups[g]), uint64_t(8) << 20) +
                          std::min<uint64_t>(DeclaredSize(groups[g]), uint64_t(4) << 20);
    if (runs.empty() || runs.back().end - runs.back().begin >= kRunFiles || runs.back().cost + cost > kRunCost)
      runs.push_back({g, g, 0});
    runs.back().end = g + 1;
    runs.back().cost += cost;
  }
  struct Decoder {
    RestoreContext& shared;
    const std::vector<ChunkGroup>& groups;
    const OverlapErrors& overlaps;
    const std::vector<Run>& runs;
    BufferPool& pool;
    std::unique_ptr<RestoreContext> run;

    std::vector<DecodedFile> operator()(size_t r) {
      std::vector<DecodedFile> files(runs[r].end - runs[r].begin);
      if (!run) {
        run.reset(new RestoreContext{shared.header, shared.destDir, shared.blocks, shared.dirs, {}, {}});
        run->blockLock = shared.blockLock;
      }
      for (size_t g = runs[r].begin; g < runs[r].end; ++g) {
        if (overlaps[g]) continue;
        DecodedFile& file = files[g - runs[r].begin];
        // A shortage leaves the file for its turn, where the same shortage is its error.
        (void)GuardAllocation([&]() -> Status {
          file = DecodeAhead(groups[g], *run, pool.get(size_t(std::min<uint64_t>(DeclaredSize(groups[g]), SIZE_MAX))));
          return Ok();
        });
      }
      return files;
    }
  };
  PipelineLimits limits;
  // This thread writes: on two cores one other thread decodes beside it.
  limits.workers = std::max(1u, WorkerCount(3) - 1);
  limits.maxItemsAhead = 64;
  limits.maxCostAhead = uint64_t(4) << 20;
  Status done = RunOrderedPipeline(
      runs.size(), limits, [&] { return Decoder{run, groups, overlaps, runs, pool, nullptr}; },
      [&](size_t r) { return runs[r].cost; },
      [&](size_t r, std::vector<DecodedFile> decoded) -> Status {
        for (size_t g = runs[r].begin; g < runs[r].end; ++g) {
          DecodedFile& file = decoded[g - runs[r].begin];
          inTurn(g, &file);
          pool.put(std::move(file.plain));
          std::lock_guard lock(blockLock);
          run.blocks.Release(groups[g]);
        }
        return Ok();
      });
  run.blockLock = nullptr;
  return done;
}

}  // namespace

Result<ExtractSummary> ExtractArchive(const std::string& archivePath, const std::string& destDir,
                                      std::string_view password, std::ostream& out, const ExtractOptions& options,
                                      const Environment& env) {
  PrintReadingIndex(out);
  auto healed = OpenIndexHealing(archivePath, password, env);
  if (!healed) return Forward(healed);
  PrintRebuilt(out, *healed);
  const OpenedIndex* index = &healed->index;
  PrintEntriesFound(out, index->entries.size());

  std::vector<ChunkGroup> groups = GroupEntries(index->entries);
  // Directories, links and hard links restore no stored bytes of their own: they come after the files.
  std::vector<ChunkGroup> kinds = TakeKinds(groups);
  OverlapErrors overlaps = OverlappingRanges(groups, isSplit(index->header));
  Selection selection(options.select);
  KeepSelected(groups, overlaps, selection);
  OverlapErrors noOverlaps(kinds.size());
  KeepSelected(kinds, noOverlaps, selection);
  const bool onePass = ReadsGlobalBlockInOnePass(index->header, groups, overlaps);
  // Planned with the selected files only: a block is read, and decoded, no further than they reach.
  BlockSource blocks(archivePath, index->header, index->readKey, destDir, env.spillThreshold);
  blocks.Plan(groups);
  blocks.SetPlainLengths(index->entries);
  BlockCursor cursor(blocks);
  DirChain dirs(destDir, env.destination);
  RestoreContext run{index->header, destDir, blocks, dirs, {}, {}};
  run.restoreTimes = options.restoreTimes;
  run.restoreOwners = options.restoreOwners;
  MetaWarnings metaWarnings;
  run.metaWarnings = &metaWarnings;
  run.progress = options.progress;

  ExtractSummary summary;
  summary.unmatched = selection.Unmatched();
  const bool heals = HasDataParity(index->header);
  // A split set with recovery files heals its missing or damaged data-block files.
  const bool rebuilds = isSplit(index->header) && HasRecoveryFiles(archivePath);
  ExtractLines lines(out, summary, heals || rebuilds, options.quiet, options.progress);
  if (rebuilds) lines.HealMissingBlocks();
  if (options.progress) {
    uint64_t total = 0;
    for (const ChunkGroup& group : groups) total += DeclaredSize(group);
    options.progress->Begin(total);
  }
  WrittenFiles written(index->entries);
  written.Reserve(groups.size() + kinds.size());
  // Each file in turn, its lines and its outcome in order. Small files are decoded ahead of their turn by other
  // threads (DecodeAhead) while this one writes the files before them.
  auto restoreInTurn = [&](size_t g, DecodedFile* decoded) {
    const ChunkGroup& group = groups[g];
    lines.Start(group);
    bool restored = false;
    if (overlaps[g]) report(lines, group, Fail(*overlaps[g]), run);
    else if (std::optional<Error> twin = written.Twin(*group.front())) report(lines, group, Fail(std::move(*twin)), run);
    else if (onePass && NeedsBlock(group)) restored = restoreFromCursor(group, cursor, run, lines);
    else if (decoded && decoded->ahead) restored = report(lines, group, WriteDecoded(group, *decoded, run), run);
    else restored = report(lines, group, RestoreFile(group, run), run);
    if (restored) written.Add(*group.front());
  };
  if (onePass) {
    for (size_t g = 0; g < groups.size(); ++g) {
      restoreInTurn(g, nullptr);
      blocks.Release(groups[g]);
    }
  } else if (Status s = restoreDecodingAhead(groups, overlaps, run, restoreInTurn); !s) {
    return Forward(s);
  }
  // A checksum failure held in the one pass takes the decoder's error when the frame that held it turns out damaged.
  if (lines.Holding()) cursor.Drain();
  lines.Settle([&](const ChunkGroup& group) { return cursor.ErrorOver(group); });

  uint64_t corrected = 0;
  std::vector<const ChunkGroup*> restored;
  // Only files that failed on damage are tried again: a fault of the platform or the destination is no parity's.
  if (const std::vector<const ChunkGroup*> damaged = lines.Failed(); heals && !damaged.empty())
    restored = HealFromParity(archivePath, destDir, *index, groups, overlaps, damaged, dirs, options.restoreTimes,
                              env, corrected);
  std::vector<std::string> rebuilt;
  if (const std::vector<const ChunkGroup*> damaged = lines.Failed(); rebuilds && !damaged.empty())
    restored = HealFromRecoveryFiles(archivePath, destDir, *index, groups, overlaps, damaged, dirs,
                                     options.restoreTimes, env, rebuilt);
  lines.Flush(restored);
  if (!kinds.empty()) {
    RestoreKinds(kinds, dirs, written, lines, options.restoreTimes, options.restoreOwners, metaWarnings);
    lines.Flush({});
  }
  // The line tells that the parity gave files back: a corrected copy that restores none of them goes unsaid.
  if (corrected > 0 && !restored.empty()) PrintRepaired(out, corrected);
  if (!rebuilt.empty() && !restored.empty()) PrintRebuilt(out, rebuilt);
  if (options.progress) options.progress->End();
  metaWarnings.Print(out);
  PrintComplete(out);
  return summary;
}

}  // namespace qarc
