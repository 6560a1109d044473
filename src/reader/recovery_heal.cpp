/*
 * Rebuilds the damaged data-block files of a split set into scratch files and retries the failed
 * groups from them. The recovery check names the damaged members, RebuildMembers fills one scratch
 * file for each data-block member among them, and a BlockSource is redirected to those files
 * before RestoreFailedAgain runs. Any failure on the way gives an empty result and leaves
 * `rebuilt` as it was.
 */
#include "reader/recovery_heal.h"

#include <map>

#include "base/fs.h"
#include "format/recovery_set.h"
#include "reader/block_source.h"
#include "reader/parity_heal.h"

namespace qarc {

std::vector<const ChunkGroup*> HealFromRecoveryFiles(const std::string& archivePath, const std::string& destDir,
                                                     const OpenedIndex& index, const std::vector<ChunkGroup>& groups,
                                                     const OverlapErrors& overlaps,
                                                     const std::vector<const ChunkGroup*>& failed, DirChain& dirs,
                                                     bool restoreTimes, const Environment& env,
                                                     std::vector<std::string>& rebuilt) {
  auto check = CheckRecoverySet(archivePath);
  if (!check || !*check || (*check)->Intact()) return {};
  const RecoveryCheck& set = **check;
  // The damaged data-block files, each into a scratch file that is never renamed: it goes when the run ends.
  std::map<size_t, fs::AtomicFile> copies;
  for (size_t m : set.Damaged()) {
    if (set.members[m].recovery || set.table.shards[m].kind != ShardKind::DataBlock) continue;
    auto copy = fs::AtomicFile::CreateIn(destDir, 0600);
    if (!copy) return {};
    copies.emplace(m, std::move(*copy));
  }
  if (copies.empty()) return {};
  // Damaged members without a scratch file, such as recovery files, get null here.
  auto made = RebuildMembers(set, [&](size_t m) -> fs::File* {
    auto it = copies.find(m);
    return it == copies.end() ? nullptr : &it->second.file();
  });
  if (!made) return {};

  BlockSource healed(archivePath, index.header, index.readKey, destDir, env.spillThreshold);
  for (auto& [m, copy] : copies) {
    // Closed first, because the source is given the file by path; it is keyed by the shard's
    // number, not by the member index m.
    if (auto s = copy.Close(); !s) return {};
    healed.UseBlockFile(set.table.shards[m].number, copy.tempPath());
  }
  std::vector<const ChunkGroup*> restored =
      RestoreFailedAgain(healed, index, groups, overlaps, failed, destDir, dirs, restoreTimes);
  // Names are reported once the retry has run, even if it restored no group.
  for (const auto& [m, copy] : copies) rebuilt.push_back(fs::Base(set.members[m].path));
  return restored;
}

}  // namespace qarc
