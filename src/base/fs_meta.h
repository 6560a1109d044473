// What `create --preserve` reads beyond a file's contents and what extraction gives back: link targets, owners,
// extended attributes, holes, exact modes and times to the nanosecond. Nothing here follows a symbolic link.
// Where the platform lacks a facility (extended attributes outside Linux, owners and links on Windows) the read
// gives nothing and the write fails with an error naming what is unsupported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/fs.h"

namespace qarc::fs {

using Xattrs = std::vector<std::pair<std::string, Bytes>>;

// The target of the symbolic link at `path`, byte for byte.
Result<std::string> ReadLink(const std::string& path);
// The extended attributes of `path` itself (`system.posix_acl_*` and `security.selinux` among them when readable),
// in the order the system lists them; none where the platform keeps none.
Result<Xattrs> ReadXattrs(const std::string& path);
// Whether the regular file at `path` of `size` bytes has a hole (a range the file system holds no data for).
bool HasHoles(const std::string& path, uint64_t size);
// The names of a user and group id; empty when the system knows none.
std::string UserName(uint32_t uid);
std::string GroupName(uint32_t gid);
// The ids of a user and group name, when the system knows them.
std::optional<uint32_t> UserId(const std::string& name);
std::optional<uint32_t> GroupId(const std::string& name);
// Whether the process may give files away and keep set-id bits (root on POSIX; never on Windows).
bool MayRestoreOwners();
// Whether symbolic links and owners are read at all (false on Windows).
bool KeepsLinksAndOwners();

// What a restored entry gets besides its contents; unset members are left as they are. Applied through an open
// descriptor in this order: owner (which would clear set-id bits), mode, extended attributes, hidden, time.
struct EntryMeta {
  std::optional<std::pair<uint32_t, uint32_t>> owner;  // uid, gid
  std::optional<uint32_t> mode;                        // exact bits 07777, no umask
  const Xattrs* xattrs = nullptr;
  bool hidden = false;
  std::optional<std::pair<int64_t, uint32_t>> time;  // Unix seconds, nanoseconds
};
// The first failure of each kind.
struct MetaFailures {
  std::optional<Error> owner, mode, xattrs, time;
};
void ApplyMeta(int fd, const std::string& shown, const EntryMeta& meta, MetaFailures& failures);
// The owner and time of the symbolic link `name` in `dir` (the link itself; mode and attributes are the target's).
void ApplyLinkMeta(const DirHandle& dir, const std::string& name, const std::string& shown, const EntryMeta& meta,
                   MetaFailures& failures);

// Makes `name` in `dir` a symbolic link to `target` (verbatim, never resolved), or a hard link to `fromName` in
// `fromDir` (which must not be a link). What stands at `name` is replaced through a temporary name renamed over it,
// unless it is a directory: then "symlink <shown>: a directory stands there" (or "link ...").
Status MakeSymlinkAt(const DirHandle& dir, const std::string& name, const std::string& target,
                     const std::string& shown);
Status MakeHardLinkAt(const DirHandle& fromDir, const std::string& fromName, const DirHandle& dir,
                      const std::string& name, const std::string& shown);

// Writes `data` at the file's current end of written data `at`, seeking over every whole 4 KiB page of zeros
// instead of writing it; the caller sets the size at the end (File::Resize), which leaves holes for the pages.
Status WriteLeavingHoles(File& file, uint64_t& at, ByteSpan data);

}  // namespace qarc::fs
