/*
 * Reads and restores, through POSIX calls, what a file carries besides its contents, and makes
 * symbolic and hard links. Readers take a path and look at the entry itself, while writers work on
 * an open descriptor or on a name relative to a directory's descriptor. Applying goes on past a
 * failure and keeps the first error of each kind in MetaFailures, so one refused step does not
 * stop the others. Both link makers pass their system call to one helper, which tries the name
 * directly and otherwise renames a temporary link over what stands there.
 */
#include "base/fs_meta.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/fs_internal.h"
#include "base/platform.h"

#if QARC_HAVE_XATTR
#include <sys/xattr.h>
#endif

namespace qarc::fs {

Result<std::string> ReadLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    // readlink cuts a long target silently and adds no terminator, so a result that fills the
    // buffer may be incomplete. A target of 255 bytes fits the first 256; one of 256 bytes fills
    // them and is read again into 512.
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return Fail(SysError("readlink", path, errno));
    if (size_t(n) < target.size()) {
      target.resize(size_t(n));
      return target;
    }
    // Twelve doublings take the buffer from 256 bytes to 1 MiB; a target that still fills it is
    // refused, which bounds the loop.
    if (target.size() >= (size_t(1) << 20)) return Fail(SysError("readlink", path, ENAMETOOLONG));
    target.resize(target.size() * 2);
  }
}

Result<Xattrs> ReadXattrs(const std::string& path) {
  Xattrs out;
#if QARC_HAVE_XATTR
  std::string names;
  for (;;) {
    // A null buffer asks only for the size. The list can grow before the second call, which then
    // fails with ERANGE, and the loop asks again.
    const ssize_t n = ::llistxattr(path.c_str(), nullptr, 0);
    if (n < 0) {
      if (errno == ENOTSUP) return out;
      return Fail(SysError("listxattr", path, errno));
    }
    if (n == 0) return out;
    names.resize(size_t(n));
    const ssize_t got = ::llistxattr(path.c_str(), names.data(), names.size());
    if (got >= 0) {
      names.resize(size_t(got));
      break;
    }
    if (errno != ERANGE) return Fail(SysError("listxattr", path, errno));
  }
  // The names lie end to end, each closed by a NUL: for user.a and user.b, `at` goes from 0 to 7
  // to 14 and the loop ends.
  for (size_t at = 0; at < names.size();) {
    const std::string name(names.c_str() + at);
    at += name.size() + 1;
    if (name.empty()) continue;
    for (;;) {
      const ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
      if (n < 0) {
        if (errno == ENODATA) break;  // removed meanwhile
        return Fail(SysError("getxattr", path, errno));
      }
      Bytes value(static_cast<size_t>(n));
      const ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
      if (got >= 0) {
        value.resize(size_t(got));
        out.emplace_back(name, std::move(value));
        break;
      }
      if (errno != ERANGE) return Fail(SysError("getxattr", path, errno));
    }
  }
#else
  (void)path;
#endif
  return out;
}

bool HasHoles(const std::string& path, uint64_t size) {
#if QARC_HAVE_SEEK_HOLE
  // O_NONBLOCK keeps the open from waiting for a FIFO's writer. A file that can't be opened is
  // reported as having no holes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  ::close(fd);
  // The end of a file counts as a hole, so a fully stored file of 8192 bytes gives 8192 and false,
  // while a gap at 4096 gives true. On an empty file lseek fails, which gives false too.
  return hole >= 0 && uint64_t(hole) < size;
#else
  (void)path;
  (void)size;
  return false;
#endif
}

std::string UserName(uint32_t uid) {
  struct passwd pw {}, *found = nullptr;
  char buffer[4096];
  // The record's strings point into `buffer`, so the name must be copied into the result before
  // this function returns. A failed lookup and an unknown id look the same to the caller.
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buffer, sizeof buffer, &found) != 0 || !found) return {};
  return found->pw_name;
}

std::string GroupName(uint32_t gid) {
  struct group gr {}, *found = nullptr;
  char buffer[4096];
  if (::getgrgid_r(static_cast<gid_t>(gid), &gr, buffer, sizeof buffer, &found) != 0 || !found) return {};
  return found->gr_name;
}

std::optional<uint32_t> UserId(const std::string& name) {
  struct passwd pw {}, *found = nullptr;
  char buffer[4096];
  if (::getpwnam_r(name.c_str(), &pw, buffer, sizeof buffer, &found) != 0 || !found) return std::nullopt;
  return uint32_t(found->pw_uid);
}

std::optional<uint32_t> GroupId(const std::string& name) {
  struct group gr {}, *found = nullptr;
  char buffer[4096];
  if (::getgrnam_r(name.c_str(), &gr, buffer, sizeof buffer, &found) != 0 || !found) return std::nullopt;
  return uint32_t(found->gr_gid);
}

bool MayRestoreOwners() { return ::geteuid() == 0; }
bool KeepsLinksAndOwners() { return true; }

void ApplyMeta(int fd, const std::string& shown, const EntryMeta& meta, MetaFailures& failures) {
  if (meta.owner && ::fchown(fd, meta.owner->first, meta.owner->second) != 0 && !failures.owner)
    failures.owner = SysError("chown", shown, errno);
  // Must follow the chown: a file restored with 04755 could lose 04000 to the change of owner, and
  // this puts it back.
  if (meta.mode && ::fchmod(fd, static_cast<mode_t>(*meta.mode & 07777)) != 0 && !failures.mode)
    failures.mode = SysError("chmod", shown, errno);
  if (meta.xattrs) {
#if QARC_HAVE_XATTR
    for (const auto& [name, value] : *meta.xattrs)
      if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0 && !failures.xattrs)
        failures.xattrs = SysError("setxattr", shown, errno);
#else
    if (!meta.xattrs->empty() && !failures.xattrs) failures.xattrs = SysError("setxattr", shown, ENOTSUP);
#endif
  }
  if (meta.time) {
    struct timespec times[2] = {};
    // Without this the zeroed entry would set the access time to 1970.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(meta.time->first);
    times[1].tv_nsec = static_cast<long>(meta.time->second);
    if (::futimens(fd, times) != 0 && !failures.time) failures.time = SysError("chtimes", shown, errno);
  }
}

void ApplyLinkMeta(const DirHandle& dir, const std::string& name, const std::string& shown, const EntryMeta& meta,
                   MetaFailures& failures) {
  if (meta.owner && ::fchownat(dir.fd(), name.c_str(), meta.owner->first, meta.owner->second, AT_SYMLINK_NOFOLLOW) != 0 &&
      !failures.owner)
    failures.owner = SysError("chown", shown, errno);
  if (meta.time) {
    struct timespec times[2] = {};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(meta.time->first);
    times[1].tv_nsec = static_cast<long>(meta.time->second);
    if (::utimensat(dir.fd(), name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 && !failures.time)
      failures.time = SysError("chtimes", shown, errno);
  }
}

namespace {

// Makes the entry with `make(name)` at `name`, or beside it under a temporary name renamed over what stands there.
template <typename Make>
Status makeReplacing(const DirHandle& dir, const std::string& name, const std::string& shown, const char* op,
                     Make make) {
  // `make` returns 0 or leaves its reason in errno, like the system calls it wraps. Only EEXIST
  // leads on to the replacement below.
  if (make(name) == 0) return Ok();
  if (errno != EEXIST) return Fail(SysError(op, shown, errno));
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    return Fail(Error(ErrorKind::Exists, std::string(op) + " " + shown + ": a directory stands there"));
  uint8_t rnd[6];
  for (int attempt = 0; attempt < 100; ++attempt) {
    scratchNameBytes(rnd);
    const std::string temp = ".qarc-" + hexSuffix(rnd) + ".link";
    // Declared before `removal` and so destroyed after it: interrupts stay held from before the
    // temporary link exists until its registration is gone.
    InterruptsHeld held;
    if (make(temp) != 0) {
      if (errno == EEXIST) continue;
      return Fail(SysError(op, shown, errno));
    }
    RemovalOnInterrupt removal(dir.nameForRemoval(temp));
    if (::renameat(dir.fd(), temp.c_str(), dir.fd(), name.c_str()) != 0) {
      // Saved first, because unlinkat may overwrite errno.
      const int err = errno;
      (void)::unlinkat(dir.fd(), temp.c_str(), 0);
      return Fail(SysError("rename", shown, err));
    }
    removal.Release();
    return Ok();
  }
  return Fail(SysError(op, shown, EEXIST));
}

}  // namespace

Status MakeSymlinkAt(const DirHandle& dir, const std::string& name, const std::string& target,
                     const std::string& shown) {
  return makeReplacing(dir, name, shown, "symlink",
                       [&](const std::string& at) { return ::symlinkat(target.c_str(), dir.fd(), at.c_str()); });
}

Status MakeHardLinkAt(const DirHandle& fromDir, const std::string& fromName, const DirHandle& dir,
                      const std::string& name, const std::string& shown) {
  return makeReplacing(dir, name, shown, "link", [&](const std::string& at) {
    return ::linkat(fromDir.fd(), fromName.c_str(), dir.fd(), at.c_str(), 0);  // 0: a link there is not followed
  });
}

}  // namespace qarc::fs
