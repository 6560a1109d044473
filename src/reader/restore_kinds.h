// Entries that are not regular files — directories, symbolic links, hard links (`create --preserve`) — and the
// metadata such records keep. They are restored after every file of the run is written: hard links first (only to
// files this run wrote), then symbolic links (so no link made by the archive can redirect a later entry), then the
// directories' modes, owners and times, deepest first (so writing their contents does not move the times on).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs_meta.h"
#include "format/file_entry.h"
#include "reader/destination.h"
#include "reader/file_groups.h"

namespace qarc {

class ExtractLines;

// The files and links this run has made, by the destination name they take (after cleaning, and on Windows
// whatever the letter case): an entry that names one an earlier entry of the run made does not replace it.
class WrittenFiles {
 public:
  // For the records of `entries`, which outlive it: every entry given below is one of them.
  explicit WrittenFiles(const std::vector<FileEntry>& entries) : entries_(entries) {}

  // The error for `entry` when an earlier entry of the run was made at its name.
  std::optional<Error> Twin(const FileEntry& entry) const;
  void Add(const FileEntry& entry);
  // Room for `names` names without growing (the run knows how many entries it restores).
  void Reserve(size_t names);
  // Whether `path` (an entry's Path) names a regular file this run wrote.
  bool WroteFile(const std::string& path) const;

 private:
  // One slot of 8 bytes per name, by its hash (open addressing, linear probing, at most half full): an extraction
  // of a million files holds a million of them.
  struct Slot {
    uint32_t hash = 0;   // the name's hash (its high half), its lowest bit set when the entry made a regular file
    uint32_t entry = 0;  // its place in entries_ plus one; 0: free
  };
  const FileEntry& at(const Slot& s) const { return entries_[s.entry - 1]; }
  // The slot of the first entry named `key` (of hash `h`), else the free slot where it would go.
  size_t slotOf(const std::string& key, uint64_t h) const;
  void grow(size_t slots);
  const std::vector<FileEntry>& entries_;
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// The seconds and nanoseconds of a record's ModificationTime.
std::pair<int64_t, uint32_t> TimeOf(const FileEntry& e);

// What a record keeps beyond its nine permission bits, to apply: the whole mode (set-id bits only when the process
// may give files away, as tar does), the owner (by name where the system knows it, else by id; only with `owners`
// and when the process may), extended attributes, the hidden attribute. None for the records of default archives.
std::optional<fs::EntryMeta> MetaOf(const FileEntry& e, bool owners);

// Takes the groups of directory, link and hard-link records out of `groups` (both keep index order) and returns them.
// `links` false leaves the symbolic links among the files (a check verifies their stored target like a file's).
std::vector<ChunkGroup> TakeKinds(std::vector<ChunkGroup>& groups, bool links = true);

// Restores `kinds` (TakeKinds) into the destination, each with its "Extracting:" line and outcome.
void RestoreKinds(const std::vector<ChunkGroup>& kinds, DirChain& dirs, WrittenFiles& written, ExtractLines& lines,
                  bool times, bool owners, MetaWarnings& warnings);

}  // namespace qarc
