// Phase 1 of `create`: turning the input paths of the command line into the ordered list of files to store.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/compact_text.h"
#include "base/fs.h"

namespace qarc {

// What a gathered entry is stored as. Without --preserve every entry is a File (a link is read through).
enum class GatheredKind : uint8_t { File, Symlink, Directory, HardLink };

// One file to read (FullPath) and the path it is stored under (RelativePath, platform form). Both paths are held in
// one piece, the stored path as the tail of the full one where it is (as it is for every walked entry), so that a
// walk of millions of files costs little more than their full paths' bytes.
class FileToProcess {
 public:
  FileToProcess(std::string_view fullPath, std::string_view relativePath,
                std::optional<fs::FileInfo> walkedInfo = {}, GatheredKind k = GatheredKind::File, uint32_t first = 0);

  std::string_view FullPath() const { return std::string_view(paths_).substr(0, fullSize_); }
  std::string_view RelativePath() const { return std::string_view(paths_).substr(relativeAt_); }
  void ReleasePaths() { paths_ = CompactText(), fullSize_ = relativeAt_ = 0; }  // once the paths are not needed

  std::optional<fs::FileInfo> walked;  // the walk's status of the entry itself (a link is not followed), if any
  GatheredKind kind = GatheredKind::File;
  uint32_t linkOf = 0;  // HardLink: the index of the first entry of the same file

 private:
  CompactText paths_;  // FullPath, then RelativePath unless it is FullPath's tail
  uint32_t fullSize_ = 0;
  uint32_t relativeAt_ = 0;
};

// The files a run writes, which it must never read as inputs: the output container, its data-block files "%s%d"
// for a split set, and the temporary files that become them. Recognised by path (as given, cleaned) and by device
// and inode, so another spelling of the same file is recognised too.
struct OutputFiles {
  std::string path{};  // empty: nothing to recognise
  bool split = false;  // "%s%d" names are data blocks of the output
  std::vector<std::pair<uint64_t, uint64_t>> ids{};  // device and inode of files that stand already
  std::pair<uint64_t, uint64_t> temporary{0, 0};   // the temporary file that becomes the output: skipped unsaid

  // Adds the device and inode of whatever stands at `path` (nothing when the status can't be read).
  void AddExisting(const std::string& path);
  bool Contains(const std::string& path, const fs::FileInfo& info) const;
  bool IsTemporary(const fs::FileInfo& info) const {
    return temporary.second != 0 && temporary == std::pair(info.device, info.inode);
  }
};

struct GatheredInputs {
  std::vector<FileToProcess> files;
  uint64_t unreadable = 0;  // input paths, directories and entries that could not be read
};

// Whether `pattern` (fs::MatchesPattern) leaves out an entry stored as `stored` and reached as `walked` (the input as
// given joined with the path below it), "/"-separated:
// - a pattern without "/" matches the stored path or any one of its elements: "*.o" leaves out every object file,
//   "build" every entry named build and all below it;
// - a relative pattern with "/" matches any trailing run of whole elements of the walked path: "docs/*.tmp" the .tmp
//   files directly in any docs, "src/qarc/tests" that directory wherever the walk reaches it, "src/*" all in src;
// - an absolute pattern ("/…", on Windows also "C:/…") matches the entry's absolute path, `absolute()`.
bool PatternExcludes(const std::string& pattern, const std::string& stored, const std::string& walked,
                     const std::function<std::string()>& absolute);
// Whether any of `patterns` leaves out the stored path `relativePath`, taken as the walked path too (absolute
// patterns match nothing here).
bool IsExcluded(const std::vector<std::string>& patterns, const std::string& relativePath);

// Gathers `sourcePaths` in order. A missing path is reported on `out` and skipped; a path whose status can't be read
// for another reason likewise. A directory is walked lexically (links not followed, entries in ascending byte
// order) and every non-directory entry is listed relative to the directory's parent; a directory that can't be
// listed, or an entry whose status can't be read, gets "Warning: Failed to read file %s: %v" and the walk goes on
// with its siblings. Each of these counts as unreadable. Any other path is listed under its last element. A path
// that is one of `output`'s files is skipped with "Warning: Input path '%s' is the output archive and will be
// skipped." and counts as nothing; the output's temporary file is skipped without a word (its name is random).
// A stored path is listed once: a later entry with the same stored path (the same tree or file named twice, or two
// inputs with the same last element) is skipped with a warning naming both inputs and counts as unreadable.
// An existing path or walked entry that a pattern of `exclude` leaves out (PatternExcludes) is left out before
// anything else is looked at: nothing is printed or counted for it, and an excluded directory is not walked. A
// pattern that left nothing out gets "Warning: --exclude '%s' matched nothing." at the end. (The root of a walk
// written with a trailing separator stores no name of its own and is never excluded.)
//
// With `preserve`, entries keep their kinds: a symbolic link (met in the walk or named) is listed as a Symlink and
// never followed, every directory walked is listed (before its contents) as a Directory, and a regular file met
// again through another hard link as a HardLink to the first entry of the same file.
GatheredInputs gatherInputs(const std::vector<std::string>& sourcePaths, std::ostream& out,
                            const OutputFiles& output = {}, const std::vector<std::string>& exclude = {},
                            bool preserve = false);

}  // namespace qarc
