// Phase 1 of `create`: turning the input paths of the command line into the ordered list of files to store.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qarc {

// One file to read (FullPath) and the path it is stored under (RelativePath, platform form).
struct FileToProcess {
  std::string FullPath;
  std::string RelativePath;
};

// Gathers `sourcePaths` in order. A missing path is reported on `out` and skipped; a path whose status can't be read
// for another reason likewise. A directory is walked lexically (links not followed, entries in ascending byte
// order) and every non-directory entry is listed relative to the directory's parent; a failure during a walk ends
// that walk silently, keeping what was found. Any other path is listed under its last element.
std::vector<FileToProcess> gatherInputs(const std::vector<std::string>& sourcePaths, std::ostream& out);

}  // namespace qarc
