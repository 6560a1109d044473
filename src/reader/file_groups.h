// The files of an index: its entries gathered by group key, each group one file in chunk order.
#pragma once

#include <vector>

#include "format/file_entry.h"

namespace qarc {

using ChunkGroup = std::vector<const FileEntry*>;

// Entries gathered by groupID in index order, each group sorted by ChunkIndex (stable); groups in order of their
// first entry. The pointers point into `entries`.
std::vector<ChunkGroup> GroupEntries(const std::vector<FileEntry>& entries);

}  // namespace qarc
