// Writing restored files into the destination directory: the chain of open directories below it (no name below
// the destination is ever resolved through a symbolic link), a new file created exclusively or an existing one
// replaced through a temporary file, and the stored modification time.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/fs_meta.h"

namespace qarc {

// Directories made on the way to a file.
constexpr uint32_t kDirMode = 0755;

// Where a file goes: `name` in the open directory `dir`, shown as `path` (the destination joined with the entry).
struct Target {
  const fs::DirHandle* dir = nullptr;
  std::string name;
  std::string path;  // as messages show it (fs::Shown)
};

// The stored modification time a finished file is given (none: it keeps the time of writing), and the failure to
// give it, which is the file's warning, not its error. A failure known before (DestinationSeams::timeFailure)
// stands for the platform's call.
struct FileTime {
  std::optional<int64_t> seconds;
  std::optional<Error> failure;
  uint32_t nanoseconds = 0;  // the fraction of `seconds`
  // Records that keep more (whole mode, owner, extended attributes: `create --preserve`): applied with the time,
  // their failures counted in `warnings`; none otherwise.
  std::optional<fs::EntryMeta> meta;
  class MetaWarnings* warnings = nullptr;

  void ApplyTo(fs::File& file);
};

// Failures to give restored entries their owner, mode or extended attributes (or a directory or link its time):
// one warning per kind at the end of the run, with the first failure and the count, never one per file.
class MetaWarnings {
 public:
  void Add(const fs::MetaFailures& failures);
  // "Warning: Failed to restore the owner of %d entr(y|ies) (first: %s)\n", likewise "the mode", "the extended
  // attributes", "the modification time".
  void Print(std::ostream& out) const;

 private:
  struct Kind {
    std::optional<Error> first;
    uint64_t count = 0;
  };
  Kind owner_, mode_, xattrs_, time_;
};

// The directories of the files being written, held open from the destination down: the next file in the same
// directory costs no lookup, and no name below the destination is ever resolved through a symbolic link.
class DirChain {
 public:
  // `seams` (the run's, base/environment.h) outlives the chain.
  DirChain(const std::string& destDir, const DestinationSeams& seams) : destDir_(destDir), seams_(seams) {}

  const DestinationSeams& Seams() const { return seams_; }

  // The destination itself, opened once (a link there is followed: the user chose it).
  Result<const fs::DirHandle*> Root();

  // The open parent directory of `relative` (cleaned, "/"-separated), made with `mode` where missing; the
  // destination is made too when it is missing.
  Result<Target> Place(const std::string& relative, uint32_t mode);
  // The directory `relative` itself, opened (and made where missing) as Place opens parents; the handle is the
  // caller's, so the chain may move on meanwhile.
  Result<fs::DirHandle> OpenDir(const std::string& relative, uint32_t mode);

 private:
  const std::string& destDir_;
  const DestinationSeams& seams_;
  fs::DirHandle root_;
  std::vector<std::string> names_;  // the open chain below the destination
  std::vector<fs::DirHandle> dirs_;

  // Opens the chain down to `dirRel` (its elements matched from the open chain first); shown paths below destDir_.
  Result<const fs::DirHandle*> walk(const std::string& dirRel, uint32_t mode);
};

// A new file is created in place, exclusively (a link that appears meanwhile is never followed); a write that fails
// removes it. When something already stands at the target, the data goes to a temporary file in the same directory
// renamed over it: a symbolic link is replaced, never followed; an existing regular file keeps its permission bits.
// A new file gets `perm` under the umask. Either way the file gets `time` once its contents are written.
Status WriteFileAt(const Target& target, ByteSpan data, uint32_t perm, FileTime& time);

// A file restored through a temporary file in the destination directory, renamed into place once its checksum
// verified: the same outcome as WriteFileAt (an existing regular file keeps its bits, a link is replaced).
// `keepBits` false: the file keeps the bits it was given (an entry restored with its whole mode).
Status CommitStreamed(fs::AtomicFile& file, const Target& target, bool keepBits = true);

}  // namespace qarc
