/*
 * Plans an extraction from the offsets and sizes in the index alone, before any block is read.
 * OverlappingRanges marks each group by its position in the list, and KeepSelected shrinks the
 * list and the marks together so that positions still match. ReadsGlobalBlockInOnePass then judges
 * the groups it is given, with their marks, for a single forward read.
 */
#include "reader/extract_plan.h"

#include <algorithm>
#include <tuple>

#include "format/container.h"

namespace qarc {

std::optional<Error> OverlapErrors::operator[](size_t group) const {
  switch (kinds_[group]) {
    case 1: return Error(ErrorKind::Corrupt, "chunk ranges of the file overlap each other");
    case 2: return Error(ErrorKind::Corrupt, "chunk range overlaps another file's data");
    default: return std::nullopt;
  }
}

bool OverlapErrors::Any() const {
  return std::any_of(kinds_.begin(), kinds_.end(), [](uint8_t k) { return k != 0; });
}

OverlapErrors OverlappingRanges(const std::vector<ChunkGroup>& groups, bool split) {
  struct Range {
    uint64_t begin, end;
    uint32_t block;
    uint32_t group;  // an index holds at most 2^24 records
  };
  size_t count = 0;
  for (const ChunkGroup& group : groups)
    for (const FileEntry* chunk : group) count += chunk->DataSize > 0;
  std::vector<Range> ranges;
  ranges.reserve(count);
  // The end is clamped: offset UINT64_MAX - 10 with size 50 would otherwise wrap to 39 and hide
  // overlaps. A single container uses block 0 throughout.
  for (size_t g = 0; g < groups.size(); ++g)
    for (const FileEntry* chunk : groups[g])
      if (chunk->DataSize > 0)
        ranges.push_back({chunk->DataOffset, chunk->DataOffset + std::min(chunk->DataSize, UINT64_MAX - chunk->DataOffset),
                          split ? chunk->BlockFileIndex : 0, uint32_t(g)});
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return std::tie(a.block, a.begin) < std::tie(b.block, b.begin); });
  // Sweeping in order of start, a range overlapping an earlier one overlaps the one reaching furthest; that one is
  // failed with it, which reaches every range that overlaps any other.
  OverlapErrors overlaps(groups.size());
  std::vector<uint8_t>& kind = overlaps.kinds_;
  // With A [0,100), B [10,20) and C [50,60), A stays the furthest, so C is caught although it
  // misses B, its neighbour in the order.
  size_t furthest = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i == 0 || ranges[i].block != ranges[furthest].block) {
      furthest = i;
      continue;
    }
    // Ends are exclusive, so [0,10) and [10,20) do not overlap.
    if (ranges[i].begin < ranges[furthest].end) {
      const size_t a = ranges[i].group, b = ranges[furthest].group;
      const uint8_t k = a == b ? 1 : 2;
      // The larger kind wins: a file that overlaps both itself and another reports the other.
      kind[a] = std::max(kind[a], k);
      kind[b] = std::max(kind[b], k);
    }
    if (ranges[i].end > ranges[furthest].end) furthest = i;
  }
  return overlaps;
}

// Compacts in place. kept never passes g, so a slot is overwritten only after its own group was
// examined. Both lists must start with equal lengths, and no group may be empty.
void KeepSelected(std::vector<ChunkGroup>& groups, OverlapErrors& overlaps, Selection& selection) {
  size_t kept = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    if (!selection.Selects(groups[g].front()->Path)) continue;
    if (kept != g) {
      groups[kept] = std::move(groups[g]);
      overlaps.kinds_[kept] = overlaps.kinds_[g];
    }
    ++kept;
  }
  groups.resize(kept);
  overlaps.kinds_.resize(kept);
}

bool NeedsBlock(const ChunkGroup& group) {
  return std::any_of(group.begin(), group.end(), [](const FileEntry* c) { return c->DataSize > 0; });
}

uint64_t DeclaredSize(const ChunkGroup& group) { return group.empty() ? 0 : group.front()->UncompressedSize; }

uint64_t StoredSize(const ChunkGroup& group) {
  uint64_t size = 0;
  // Compares before adding, so the sum stops at UINT64_MAX instead of wrapping.
  for (const FileEntry* chunk : group) size = chunk->DataSize > UINT64_MAX - size ? UINT64_MAX : size + chunk->DataSize;
  return size;
}

bool ReadsGlobalBlockInOnePass(const MainHeader& header, const std::vector<ChunkGroup>& groups,
                               const OverlapErrors& overlaps) {
  if (overlaps.Any()) return false;
  if (DataCompressionOf(header) != DataCompression::Global) return false;
  const bool split = isSplit(header);
  uint32_t block = 0;
  uint64_t end = 0;
  for (const ChunkGroup& group : groups) {
    if (!NeedsBlock(group)) continue;
    // Zero-length chunks count here too: one stored chunk plus one empty chunk rules out the
    // single pass.
    if (!split && group.size() != 1) return false;
    for (const FileEntry* chunk : group) {
      if (chunk->DataSize == 0) continue;
      const uint32_t key = split ? chunk->BlockFileIndex : 0;
      // block and end mark how far the read has come. After end 100, a chunk at 120 in the same
      // block passes, since gaps are allowed, and one at 80 would mean going back. A higher block
      // may start at any offset.
      if (key < block || (key == block && chunk->DataOffset < end)) return false;
      if (chunk->DataSize > UINT64_MAX - chunk->DataOffset) return false;
      block = key;
      end = chunk->DataOffset + chunk->DataSize;
    }
  }
  return true;
}

}  // namespace qarc
