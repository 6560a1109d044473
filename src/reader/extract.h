// `qarc extract`: reading the index and restoring every file inside the destination directory.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "base/progress.h"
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
  size_t groups = 0;  // files (groups of chunk entries) attempted: the selected ones
  size_t failed = 0;  // groups that printed an ERROR line
  std::vector<std::string> unmatched{};  // selected paths, as given, that matched no entry
};

// Which entries a run restores and how it reports.
struct ExtractOptions {
  // Files whose path equals one of these or lies below it (compared on cleaned path elements, reader/selection.h);
  // empty: every file. The "Found %d file entries" line still counts every entry of the index.
  std::vector<std::string> select;
  bool restoreTimes = true;         // files get their stored modification time
  bool restoreOwners = true;        // entries that keep owners get them, when the process may give files away
  bool quiet = false;               // no per-file lines ("Extracting: ...")
  ProgressMeter* progress = nullptr;  // bytes restored, when set
};

// Fails only when the index can't be read; per-file failures are printed to `out` and counted in the summary. A
// selection restores only its files; a globally compressed block is decoded only as far as they need. The spill
// threshold, the parity kernel and the destination's seams are `env`'s.
Result<ExtractSummary> ExtractArchive(const std::string& archivePath, const std::string& destDir,
                                      std::string_view password, std::ostream& out, const ExtractOptions& options = {},
                                      const Environment& env = ProgramEnvironment());

}  // namespace qarc
