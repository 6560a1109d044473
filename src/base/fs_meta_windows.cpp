// Windows: no owners or extended attributes are kept; symbolic links are made where the system allows it
// unprivileged (developer mode) and refused otherwise; the hidden attribute and times to 100 ns round-trip.
#include "base/fs_meta.h"

#include <windows.h>
#include <io.h>

#include <cerrno>

#include "base/windows_text.h"

namespace qarc::fs {

// An error here, where the attribute and owner readers below return empty results.
Result<std::string> ReadLink(const std::string& path) { return Fail(SysError("readlink", path, ENOSYS)); }
Result<Xattrs> ReadXattrs(const std::string&) { return Xattrs{}; }
bool HasHoles(const std::string&, uint64_t) { return false; }
std::string UserName(uint32_t) { return {}; }
std::string GroupName(uint32_t) { return {}; }
std::optional<uint32_t> UserId(const std::string&) { return std::nullopt; }
std::optional<uint32_t> GroupId(const std::string&) { return std::nullopt; }
bool MayRestoreOwners() { return false; }
bool KeepsLinksAndOwners() { return false; }

namespace {

constexpr int64_t kEpochTicks = 116444736000000000;  // 1601-01-01 to 1970-01-01 in 100 ns ticks

// Turns seconds and nanoseconds since 1970 into ticks since 1601: 1 s and 500 ns give 10000000 + 5
// + kEpochTicks. What is below 100 ns is dropped, so 199 ns counts as one tick.
FILETIME fileTime(const std::pair<int64_t, uint32_t>& t) {
  const uint64_t ticks = uint64_t(t.first * 10000000 + t.second / 100 + kEpochTicks);
  return FILETIME{DWORD(ticks), DWORD(ticks >> 32)};
}

// Removes what stands where a link is to be made, unless it is a directory.
Status clearFor(const std::wstring& wideLink, const char* op, const std::string& shown) {
  // An entry whose attributes can't be read is taken as absent; if something does stand there, the
  // link call that follows fails.
  const DWORD attributes = ::GetFileAttributesW(wideLink.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Ok();
  if (attributes & FILE_ATTRIBUTE_DIRECTORY)
    return Fail(Error(ErrorKind::Exists, std::string(op) + " " + shown + ": a directory stands there"));
  ::DeleteFileW(wideLink.c_str());
  // The deletion's own result is not checked, for the same reason: a name still in use makes the
  // link call fail.
  return Ok();
}

}  // namespace

void ApplyMeta(int fd, const std::string& shown, const EntryMeta& meta, MetaFailures& failures) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (meta.hidden) {
    // The attributes are read first and written back with one bit added, so that others, such as
    // read-only, are kept. A failure of either call is recorded under `mode`.
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
        (basic.FileAttributes |= FILE_ATTRIBUTE_HIDDEN,
         !::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)))
      if (!failures.mode) failures.mode = SysError("chmod", shown, EACCES);
  }
  if (meta.time) {
    const FILETIME written = fileTime(*meta.time);
    // The null pointers leave the creation and access times alone.
    if (!::SetFileTime(h, nullptr, nullptr, &written) && !failures.time)
      failures.time = SysError("chtimes", shown, EACCES);
  }
}

void ApplyLinkMeta(const DirHandle&, const std::string&, const std::string&, const EntryMeta&, MetaFailures&) {}

Status MakeSymlinkAt(const DirHandle& dir, const std::string& name, const std::string& target,
                     const std::string& shown) {
  std::wstring wideLink, wideTarget;
  std::string nativeTarget = target;
  // Windows separates path elements in a link target with backslashes, so a/b is stored as a\b.
  for (char& c : nativeTarget)
    if (c == '/') c = '\\';
  // Both conversions come before clearFor, so a name that can't be converted fails while the old
  // entry still stands.
  if (!win::ToWide(Join(dir.path(), name), wideLink) || !win::ToWide(nativeTarget, wideTarget))
    return Fail(SysError("symlink", shown, EINVAL));
  if (auto s = clearFor(wideLink, "symlink", shown); !s) return s;
  if (!::CreateSymbolicLinkW(wideLink.c_str(), wideTarget.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    return Fail(SysError("symlink", shown, EPERM));
  return Ok();
}

Status MakeHardLinkAt(const DirHandle& fromDir, const std::string& fromName, const DirHandle& dir,
                      const std::string& name, const std::string& shown) {
  std::wstring wideFrom, wideLink;
  // As for symbolic links, nothing is deleted until both names have been converted.
  if (!win::ToWide(Join(fromDir.path(), fromName), wideFrom) || !win::ToWide(Join(dir.path(), name), wideLink))
    return Fail(SysError("link", shown, EINVAL));
  if (auto s = clearFor(wideLink, "link", shown); !s) return s;
  // Fails when the name is taken, hence the clearing before it. The caller sees EPERM whatever
  // reason the system gave.
  if (!::CreateHardLinkW(wideLink.c_str(), wideFrom.c_str(), nullptr)) return Fail(SysError("link", shown, EPERM));
  return Ok();
}

}  // namespace qarc::fs
