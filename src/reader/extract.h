// `qarc extract`: reading the index and restoring every file inside the destination directory.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "format/file_entry.h"
#include "format/header.h"
#include "reader/file_groups.h"
#include "reader/index_reader.h"

namespace qarc {

struct IndexContents {
  std::vector<FileEntry> entries;
  MainHeader header;
};

// Reads the header, checks the magic, reads, opens, decompresses and decodes the index block.
Result<IndexContents> ReadFileIndex(const std::string& filePath, std::string_view password);

struct ExtractSummary {
  size_t groups = 0;  // files (groups of chunk entries) attempted
  size_t failed = 0;  // groups that printed an ERROR line
};

// Fails only when the index can't be read; per-file failures are printed to `out` and counted in the summary.
Result<ExtractSummary> ExtractArchive(const std::string& archivePath, const std::string& destDir,
                                      std::string_view password, std::ostream& out);

// Every file of an opened index rebuilt and checked as extraction checks it (decoder, tag, checksum, chunk ranges),
// with nothing written: `onFile` receives each file's chunks and outcome, in order of first appearance in the index.
// Large blocks are opened into scratch files in `scratchDir` (unlinked at once). Fails only when memory runs out.
using FileOutcome = std::function<void(const ChunkGroup& group, const Status& status)>;
Result<ExtractSummary> CheckArchiveFiles(const std::string& archivePath, const OpenedIndex& index,
                                         const std::string& scratchDir, const FileOutcome& onFile);

// Tests compare the one-pass extraction of a global block with the block-cache path it replaces; off sends every
// archive through the cache.
void useGlobalBlockPassForTesting(bool on);

// Tests change the destination between the walk to a file's directory and the file's creation; `destPath` is the
// file's path. An empty function removes the hook.
void setBeforeWriteHookForTesting(std::function<void(const std::string& destPath)> hook);

}  // namespace qarc
