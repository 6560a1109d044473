#include "reader/file_groups.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace qarc {

std::vector<ChunkGroup> GroupEntries(const std::vector<FileEntry>& entries) {
  std::vector<ChunkGroup> groups;
  std::unordered_map<std::string, size_t> byKey;
  byKey.reserve(entries.size());
  for (const FileEntry& entry : entries) {
    Bytes id = groupID(entry);
    auto [it, added] = byKey.try_emplace(std::string(id.begin(), id.end()), groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(&entry);
  }
  for (ChunkGroup& group : groups)
    std::stable_sort(group.begin(), group.end(),
                     [](const FileEntry* a, const FileEntry* b) { return a->ChunkIndex < b->ChunkIndex; });
  return groups;
}

}  // namespace qarc
