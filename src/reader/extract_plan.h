// What an extraction restores and from where: the index's files (groups of chunk entries), the ones whose chunk
// ranges overlap, the user's selection, and whether a globally compressed block can be read in one pass.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "format/header.h"
#include "reader/file_groups.h"
#include "reader/selection.h"

namespace qarc {

// The overlap error of each group, in the groups' order; nearly all have none, so each is held as one byte.
class OverlapErrors {
 public:
  explicit OverlapErrors(size_t groups = 0) : kinds_(groups, 0) {}
  // "chunk ranges of the file overlap each other", "chunk range overlaps another file's data", or none.
  std::optional<Error> operator[](size_t group) const;
  bool Any() const;
  size_t size() const { return kinds_.size(); }

 private:
  friend OverlapErrors OverlappingRanges(const std::vector<ChunkGroup>& groups, bool split);
  friend void KeepSelected(std::vector<ChunkGroup>& groups, OverlapErrors& overlaps, Selection& selection);
  std::vector<uint8_t> kinds_;  // 0: none, 1: within the file, 2: with another file
};

// Chunk ranges that share bytes: a hostile index could otherwise restore one stored range into any number of
// files, or into one file any number of times. Each group whose ranges overlap another's or its own gets its error
// here ("chunk ranges of the file overlap each other", "chunk range overlaps another file's data"); zero-length
// chunks share nothing. `split`: ranges are compared within each data-block file.
OverlapErrors OverlappingRanges(const std::vector<ChunkGroup>& groups, bool split);

// The groups, and the overlap errors that go with them, of files that `selection` selects, in order. Overlaps are
// found among all the files first, so a file's outcome does not depend on what else is chosen.
void KeepSelected(std::vector<ChunkGroup>& groups, OverlapErrors& overlaps, Selection& selection);

// Whether the group has stored bytes (an empty file's chunks are all of length zero and load no block).
bool NeedsBlock(const ChunkGroup& group);

// What a file's entries say it holds: the whole file's size, which each of its chunks carries (the first's is the
// one its restoration holds it to). The unit of progress.
uint64_t DeclaredSize(const ChunkGroup& group);
// The stored bytes of the group's chunks together (UINT64_MAX when their sum would pass it).
uint64_t StoredSize(const ChunkGroup& group);

// Whether the globally compressed blocks can be read once, in order, by the files that lie in them: no ranges
// overlap, every file with stored bytes in a single container is one chunk, and the chunks follow one another in
// the order of the files, block after block (as the writers lay them out). Other indexes take their bytes from the
// block cache (BlockSource).
bool ReadsGlobalBlockInOnePass(const MainHeader& header, const std::vector<ChunkGroup>& groups,
                               const OverlapErrors& overlaps);

}  // namespace qarc
