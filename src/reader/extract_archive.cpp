// ExtractArchive: the one extraction loop. The index is read (from the metadata parity's rebuilt header and index
// block when they are damaged: index_heal) and planned (extract_plan), every selected file is
// restored in order of first appearance (restore_file) into the destination (destination), its lines printed as
// it goes (extract_lines); files that failed in a container with data parity are tried again from a corrected copy
// of the data block (parity_heal).
//
// A file's stored bytes come from the block cache (BlockSource), or, in a single container's globally compressed
// block laid out as the writer lays it out, from the one pass of the decoder over the block (BlockCursor): the
// files take their bytes as the decoder produces them, with no copy of the plain block anywhere. What is printed
// and restored is the same either way, a block damaged part-way included.
#include <functional>
#include <optional>

#include "format/recovery_set.h"
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "reader/block_cursor.h"
#include "base/fs.h"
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

// A file of one chunk from the global block's one pass. Its checksum failure is held until the decoder's outcome
// over the rest of the block is known (see ExtractLines).
bool restoreFromCursor(const ChunkGroup& group, BlockCursor& block, RestoreContext& run, ExtractLines& lines) {
  const FileEntry& chunk = *group.front();
  const uint64_t end = chunk.DataOffset + chunk.DataSize;
  Status status = block.SkipTo(chunk, chunk.DataOffset);
  if (status) {
    run.checksumFailed = false;
    status = RestoreFromReader(group, block.Bounded(chunk, end), chunk.DataSize, run);
    // A file that failed before taking all its bytes: a fault of the block within them is its outcome.
    if (!status)
      if (auto s = block.SkipTo(chunk, end); !s) status = s;
  }
  if (!status && run.checksumFailed) {
    lines.HeldChecksumFailure(group, status.error().message(), std::exchange(run.progressed, 0));
    return false;
  }
  return report(lines, group, status, run);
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
  std::vector<std::optional<Error>> overlaps = OverlappingRanges(groups, isSplit(index->header));
  Selection selection(options.select);
  KeepSelected(groups, overlaps, selection);
  std::vector<std::optional<Error>> noOverlaps(kinds.size());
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
  WrittenFiles written;
  for (size_t g = 0; g < groups.size(); ++g) {
    const ChunkGroup& group = groups[g];
    lines.Start(group);
    bool restored = false;
    if (overlaps[g]) report(lines, group, Fail(*overlaps[g]), run);
    else if (std::optional<Error> twin = written.Twin(*group.front())) report(lines, group, Fail(std::move(*twin)), run);
    else if (onePass && NeedsBlock(group)) restored = restoreFromCursor(group, cursor, run, lines);
    else restored = report(lines, group, RestoreFile(group, run), run);
    if (restored) written.Add(*group.front());
    blocks.Release(group);
  }
  // A checksum failure held in the one pass takes the decoder's error when the frame that held it turns out damaged.
  if (lines.Holding()) cursor.Drain();
  lines.Settle([&](const ChunkGroup& group) {
    const FileEntry& chunk = *group.front();
    return cursor.ErrorOver(chunk.DataOffset, chunk.DataOffset + chunk.DataSize);
  });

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
