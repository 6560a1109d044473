#include "writer/gather.h"

#include "base/fs.h"

namespace qarc {
namespace {

// Appends every non-directory entry below `walkPath` (itself included when it is not a directory). Returns false
// when the walk met a failure, which ends the walk of the whole input.
bool walk(const std::string& walkPath, const std::string& baseDir, std::vector<FileToProcess>& files) {
  auto info = fs::Lstat(walkPath);
  if (!info) return false;
  if (info->type != fs::FileType::Directory) {
    auto rel = fs::Rel(baseDir, walkPath);
    if (!rel) return false;
    files.push_back({walkPath, std::move(*rel)});
    return true;
  }
  auto names = fs::ListDir(walkPath);
  if (!names) return false;
  for (const std::string& name : *names) {
    if (!walk(fs::Join(walkPath, name), baseDir, files)) return false;
  }
  return true;
}

}  // namespace

std::vector<FileToProcess> gatherInputs(const std::vector<std::string>& sourcePaths, std::ostream& out) {
  std::vector<FileToProcess> files;
  for (const std::string& path : sourcePaths) {
    auto info = fs::Stat(path);
    if (!info) {
      if (fs::IsNotExist(info.error())) {
        out << "Warning: Input path '" << path << "' does not exist and will be skipped.\n" << std::flush;
      } else {
        out << "Warning: Input path '" << path << "' can't be accessed (" << info.error().message()
            << ") and will be skipped.\n"
            << std::flush;
      }
      continue;
    }
    if (info->type == fs::FileType::Directory) {
      walk(path, fs::Dir(path), files);
    } else {
      files.push_back({path, fs::Base(path)});
    }
  }
  return files;
}

}  // namespace qarc
