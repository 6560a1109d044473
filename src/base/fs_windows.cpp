// The file layer on Windows: wide-character calls with UTF-8 paths in and out, long paths through the "\\?\" form,
// files opened with every share mode (FILE_SHARE_DELETE too, so a temporary file can be removed or renamed while
// open), permissions told as 0666 or 0444 (the read-only attribute), and no following of reparse points (symbolic
// links, junctions) where the POSIX layer refuses to follow links.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

#include "base/fs.h"
#include "base/fs_internal.h"
#include "base/memory.h"
#include "base/windows_text.h"

namespace qarc::fs {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr uint64_t kEpochDifference = 116444736000000000ull;  // 1601-01-01 to 1970-01-01 in 100 ns ticks

// The errno that tells the same story, so errors read (and their kinds are decided) as on POSIX.
int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CANT_RESOLVE_FILENAME:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
      return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    default:
      return EIO;
  }
}

Error lastError(std::string_view op, const std::string& path) {
  const DWORD code = ::GetLastError();
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION)
    return Error(std::string(op) + " " + Shown(path) + ": another process has the file open", EACCES);
  return SysError(op, path, errnoOf(code));
}

// The longest path the wide calls take, in UTF-16 units, "\\?\" form included.
constexpr size_t kMaxWidePath = 32767;

// The path as the wide API takes it: separators "\", and the "\\?\" form once it is too long for the plain one.
// False, with the last error set, when the path is not valid UTF-8 (ERROR_INVALID_NAME) or longer than any path can
// be (ERROR_FILENAME_EXCED_RANGE: refused before the system walks a megabyte of it).
bool widePath(const std::string& path, std::wstring& out) {
  if (!win::ToWide(path, out)) {
    ::SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  if (out.size() > kMaxWidePath) {
    ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  std::replace(out.begin(), out.end(), L'/', L'\\');
  if (out.size() < 240 || out.rfind(L"\\\\?\\", 0) == 0) return true;
  const DWORD n = ::GetFullPathNameW(out.c_str(), 0, nullptr, nullptr);
  if (n == 0) return true;
  std::wstring full(n, L'\0');
  const DWORD got = ::GetFullPathNameW(out.c_str(), n, full.data(), nullptr);
  full.resize(got);
  if (full.rfind(L"\\\\", 0) == 0) out = L"\\\\?\\UNC\\" + full.substr(2);
  else out = L"\\\\?\\" + full;
  if (out.size() > kMaxWidePath) {
    ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
}

// Every call below opens through here: the handle, or INVALID_HANDLE_VALUE with the last error set.
HANDLE openHandle(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  std::wstring wide;
  if (!widePath(path, wide)) return INVALID_HANDLE_VALUE;
  return ::CreateFileW(wide.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

// A C runtime descriptor owning `h` (closed with it).
int descriptorOf(HANDLE h) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
  if (fd < 0) ::CloseHandle(h);
  return fd;
}

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

bool isLinkTag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

// A status from what the system tells of a file: its attributes, whether it is a link (a symbolic link or a
// junction), whether it is a disk file, its size, last write time (100 ns ticks since 1601), volume and file index.
FileInfo infoFrom(DWORD attributes, bool link, bool diskFile, uint64_t size, uint64_t ticks, uint64_t volume,
                  uint64_t index) {
  FileInfo info;
  if (link) info.type = FileType::Symlink;
  else if (attributes & FILE_ATTRIBUTE_DIRECTORY) info.type = FileType::Directory;
  else if (diskFile) info.type = FileType::Regular;
  const bool readOnly = attributes & FILE_ATTRIBUTE_READONLY;
  info.mode = info.type == FileType::Directory ? 0777 : (readOnly ? 0444 : 0666);
  info.size = size;
  const int64_t since = int64_t(ticks) - int64_t(kEpochDifference);
  info.mtimeSec = since >= 0 ? since / 10000000 : -((-since + 9999999) / 10000000);
  info.mtimeNsec = uint32_t((since - info.mtimeSec * 10000000) * 100);
  info.device = volume;
  info.inode = index;
  info.allocated = size;
  info.hidden = attributes & FILE_ATTRIBUTE_HIDDEN;
  return info;
}

Result<FileInfo> infoOf(HANDLE h, const std::string& path, std::string_view op) {
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!::GetFileInformationByHandle(h, &bh)) return Fail(lastError(op, path));
  bool link = false;
  if (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    link = ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) && isLinkTag(tag.ReparseTag);
  }
  return infoFrom(bh.dwFileAttributes, link, ::GetFileType(h) == FILE_TYPE_DISK,
                  (uint64_t(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow,
                  (uint64_t(bh.ftLastWriteTime.dwHighDateTime) << 32) | bh.ftLastWriteTime.dwLowDateTime,
                  bh.dwVolumeSerialNumber, (uint64_t(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow);
}

Result<FileInfo> statPath(const std::string& path, std::string_view op, bool followLinks, const std::string& shown) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = openHandle(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, flags);
  if (h == INVALID_HANDLE_VALUE) return Fail(lastError(op, shown));
  auto info = infoOf(h, shown, op);
  ::CloseHandle(h);
  return info;
}

// Removes a file, clearing its read-only attribute when that is what stands in the way (as unlink does on POSIX).
bool deleteFile(const std::string& path) {
  std::wstring wide;
  if (!widePath(path, wide)) return false;
  if (::DeleteFileW(wide.c_str())) return true;
  if (::GetLastError() != ERROR_ACCESS_DENIED) return false;
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY)) return false;
  ::SetFileAttributesW(wide.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
  if (::DeleteFileW(wide.c_str())) return true;
  ::SetFileAttributesW(wide.c_str(), attributes);
  return false;
}

// Renames `from` over `to` (replacing a file, or a link itself, never following it); a read-only file in the way is
// replaced as on POSIX.
bool replaceFile(const std::string& from, const std::string& to) {
  std::wstring wideFrom, wideTo;
  if (!widePath(from, wideFrom) || !widePath(to, wideTo)) return false;
  constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (::MoveFileExW(wideFrom.c_str(), wideTo.c_str(), kFlags)) return true;
  if (::GetLastError() != ERROR_ACCESS_DENIED) return false;
  const DWORD attributes = ::GetFileAttributesW(wideTo.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY)) return false;
  ::SetFileAttributesW(wideTo.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
  if (::MoveFileExW(wideFrom.c_str(), wideTo.c_str(), kFlags)) return true;
  ::SetFileAttributesW(wideTo.c_str(), attributes);
  return false;
}

// A failed rename over `target` told as rename(2) tells it: over a directory, "is a directory".
Error renameError(const std::string& target, const std::string& shown) {
  const DWORD err = ::GetLastError();
  std::wstring wide;
  if (err == ERROR_ACCESS_DENIED && widePath(target, wide)) {
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      return SysError("rename", shown, EISDIR);
    // Replacing a file that another process holds open without sharing its deletion is refused as access denied:
    // asking for that access tells the two apart.
    HANDLE probe = ::CreateFileW(wide.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    const DWORD probed = probe == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
    if (probe != INVALID_HANDLE_VALUE) ::CloseHandle(probe);
    if (probed == ERROR_SHARING_VIOLATION)
      return Error("rename " + Shown(shown) + ": another process has the file open", EACCES);
  }
  return SysError("rename", shown, errnoOf(err));
}

void setReadOnly(const std::string& path) {
  std::wstring wide;
  if (!widePath(path, wide)) return;
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) ::SetFileAttributesW(wide.c_str(), attributes | FILE_ATTRIBUTE_READONLY);
}

DWORD createAttributes(uint32_t mode) {
  return (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

// Shell-style matching with FNM_PATHNAME's rules (see MatchesPattern).
bool matchHere(const char* p, const char* s) {
  for (;;) {
    char c = *p++;
    switch (c) {
      case '\0':
        return *s == '\0';
      case '?':
        if (*s == '\0' || *s == '/') return false;
        ++s;
        break;
      case '*': {
        while (*p == '*') ++p;
        if (*p == '\0') return std::strchr(s, '/') == nullptr;
        for (const char* t = s;; ++t) {
          if (matchHere(p, t)) return true;
          if (*t == '\0' || *t == '/') return false;
        }
      }
      case '[': {
        // A set; without its closing "]" the "[" is an ordinary character.
        const char* q = p;
        const bool negate = *q == '!' || *q == '^';
        if (negate) ++q;
        bool matched = false, closed = false;
        const unsigned char sc = static_cast<unsigned char>(*s);
        for (bool first = true; *q != '\0'; first = false) {
          if (*q == ']' && !first) {
            closed = true;
            ++q;
            break;
          }
          unsigned char lo = static_cast<unsigned char>(*q == '\\' && q[1] ? *++q : *q);
          ++q;
          unsigned char hi = lo;
          if (*q == '-' && q[1] != ']' && q[1] != '\0') {
            hi = static_cast<unsigned char>(q[1] == '\\' && q[2] ? q[2] : q[1]);
            q += q[1] == '\\' && q[2] ? 3 : 2;
          }
          if (sc >= lo && sc <= hi) matched = true;
        }
        if (!closed) {
          if (*s != '[') return false;
          ++s;
          break;
        }
        if (*s == '\0' || *s == '/' || matched == negate) return false;
        ++s;
        p = q;
        break;
      }
      case '\\':
        if (*p != '\0') c = *p++;
        [[fallthrough]];
      default:
        if (*s != c) return false;
        ++s;
    }
  }
}

// A new file open read-write in `dir`, under a dot-prefixed random name ending in `suffix`.
Result<File> createUniquelyNamed(const std::string& dir, const char* suffix, DWORD flags) {
  uint8_t rnd[6];
  std::string temp;
  for (int attempt = 0; attempt < 100; ++attempt) {
    scratchNameBytes(rnd);
    temp = Join(dir, ".qarc-" + hexSuffix(rnd) + suffix);
    HANDLE h = openHandle(temp, GENERIC_READ | GENERIC_WRITE, kShareAll, CREATE_NEW, flags);
    if (h != INVALID_HANDLE_VALUE) {
      const int fd = descriptorOf(h);
      if (fd < 0) return Fail(SysError("open", temp, EMFILE));
      return File(fd, temp);
    }
    if (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  return Fail(lastError("open", temp));
}

}  // namespace

void closeDescriptor(int fd) { ::_close(fd); }

Result<FileInfo> Stat(const std::string& path) { return statPath(path, "stat", true, path); }

Result<FileInfo> StatOpen(int fd, const std::string& path) { return infoOf(handleOf(fd), path, "stat"); }

Result<FileInfo> Lstat(const std::string& path) { return statPath(path, "lstat", false, path); }

Result<std::vector<DirEntry>> ListDirWithStatus(const std::string& path) {
  HANDLE h = openHandle(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return Fail(lastError("open", path));
  BY_HANDLE_FILE_INFORMATION self{};
  const bool known = ::GetFileInformationByHandle(h, &self);
  if (!known || !(self.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // A file opens here too: told as opendir(3) tells it.
    const Error e = known ? SysError("open", path, ENOTDIR) : lastError("open", path);
    ::CloseHandle(h);
    return Fail(e);
  }
  std::vector<DirEntry> entries;
  std::vector<uint64_t> buffer(8192);  // 64 KiB, aligned for the records
  FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(h, request, buffer.data(), DWORD(buffer.size() * sizeof(uint64_t)))) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_NO_MORE_FILES) break;
      ::CloseHandle(h);
      return Fail(SysError("readdirent", path, errnoOf(err)));
    }
    request = FileIdBothDirectoryInfo;
    const auto* at = reinterpret_cast<const uint8_t*>(buffer.data());
    for (;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      const std::wstring_view n(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (n != L"." && n != L"..") {
        // For a reparse point the listing gives its tag where extended attributes' size stands otherwise.
        const bool link = (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && isLinkTag(e->EaSize);
        entries.push_back({win::ToUtf8(n),
                           infoFrom(e->FileAttributes, link, true, uint64_t(e->EndOfFile.QuadPart),
                                    uint64_t(e->LastWriteTime.QuadPart), self.dwVolumeSerialNumber,
                                    uint64_t(e->FileId.QuadPart))});
      }
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
  ::CloseHandle(h);
  // Byte order of the UTF-8 names, as on every platform.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// The listing carries the statuses at no cost here: the names are taken from it.
Result<std::vector<std::string>> ListDir(const std::string& path) {
  auto entries = ListDirWithStatus(path);
  if (!entries) return Forward(entries);
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (DirEntry& e : *entries) names.push_back(std::move(e.name));
  return names;
}

Status MakeDirs(const std::string& path, uint32_t mode) {
  if (auto info = Stat(path)) {
    if (info->type == FileType::Directory) return Ok();
    return Fail(SysError("mkdir", path, ENOTDIR));
  } else if (info.error().sys_errno() == ENAMETOOLONG) {
    return Fail(SysError("mkdir", path, ENAMETOOLONG));
  }
  std::string parent = Dir(path);
  if (parent != path && parent != "." && parent != "/" && !(parent.size() == 2 && parent[1] == ':')) {
    if (auto s = MakeDirs(parent, mode); !s) return s;
  }
  std::wstring wide;
  if (!widePath(path, wide)) return Fail(lastError("mkdir", path));
  if (!::CreateDirectoryW(wide.c_str(), nullptr)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS) {
      if (auto info = Stat(path); info && info->type == FileType::Directory) return Ok();
    }
    return Fail(SysError("mkdir", path, errnoOf(err)));
  }
  return Ok();
}

bool MatchesPattern(const std::string& pattern, const std::string& path) {
  return matchHere(pattern.c_str(), path.c_str());
}

std::string WithSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string Shown(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

bool MatchesName(const std::string& pattern, const std::string& path) {
  return MatchesPattern(NameKey(WithSlashes(pattern)), NameKey(path));
}

Result<std::string> ReadFirstLine(const std::string& path, size_t max) {
  HANDLE h = openHandle(path, GENERIC_READ, kShareAll, OPEN_EXISTING, 0);
  if (h == INVALID_HANDLE_VALUE) return Fail(lastError("open", path));
  std::string line;
  line.reserve(max);
  char c = 0;
  DWORD n = 0;
  while (line.size() < max) {
    if (!::ReadFile(h, &c, 1, &n, nullptr)) {
      if (::GetLastError() == ERROR_BROKEN_PIPE) break;  // a pipe whose writer is gone: its end
      Error e = lastError("read", path);
      ::CloseHandle(h);
      return Fail(e);
    }
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  ::CloseHandle(h);
  return line;
}

std::string NameKey(std::string_view path) {
  std::wstring wide;
  if (!win::ToWide(std::string(path), wide) || wide.empty()) return std::string(path);
  std::wstring upper(wide.size(), L'\0');
  const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), int(wide.size()), upper.data(),
                                int(upper.size()), nullptr, nullptr, 0);
  if (n <= 0) return std::string(path);
  upper.resize(size_t(n));
  return win::ToUtf8(upper);
}

bool PathTooLong(std::string_view path) {
  if (path.size() < 240) return false;
  std::wstring wide;
  if (!win::ToWide(std::string(path), wide)) return false;  // the file layer refuses it with its own error
  return wide.size() + 8 > kMaxWidePath;  // room for the "\\?\UNC\" prefix
}

bool IsDriveRelative(const std::string& path) {
  return path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])) &&
         (path.size() == 2 || path[2] != '/');
}

bool IsAbsolute(const std::string& path) {
  return (!path.empty() && path[0] == '/') || (path.size() > 2 && path[1] == ':' && path[2] == '/');
}

std::string RealPath(const std::string& path) {
  std::wstring wide;
  if (!win::ToWide(path, wide)) return "";
  const DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return "";
  std::wstring full(n, L'\0');
  full.resize(::GetFullPathNameW(wide.c_str(), n, full.data(), nullptr));
  return Clean(WithSlashes(win::ToUtf8(full)));
}

Status RemoveFile(const std::string& path) {
  if (!deleteFile(path)) return Fail(lastError("remove", path));
  return Ok();
}

uint32_t Umask() { return 0; }  // no such mask: only the owner-write bit of a mode counts

Result<File> OpenRegular(const std::string& path, uint64_t& size) {
  HANDLE h = openHandle(path, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return Fail(lastError("open", path));
  const int fd = descriptorOf(h);
  if (fd < 0) return Fail(SysError("open", path, EMFILE));
  File f(fd, path);
  auto info = infoOf(h, path, "stat");
  if (!info) return Forward(info);
  if (info->type == FileType::Directory) return Fail(SysError("read", path, EISDIR));
  if (info->type != FileType::Regular)
    return Fail(Error(ErrorKind::Platform, "read " + Shown(path) + ": not a regular file"));
  size = info->size;
  return f;
}

Result<size_t> ReadFileInto(const std::string& path, Bytes& buffer, FileInfo* after) {
  uint64_t size = 0;
  auto opened = OpenRegular(path, size);
  if (!opened) return Forward(opened);
  auto grow = [&](size_t want) -> Status {
    if (buffer.size() >= want) return Ok();
    return TryResize(buffer, want, "read " + Shown(path) + ": file too large to hold in memory");
  };
  if (auto s = grow(static_cast<size_t>(size) + 1); !s) return Forward(s);
  size_t got = 0;
  for (;;) {
    if (got == buffer.size()) {
      if (auto s = grow(std::max<size_t>(buffer.size() * 2, 65536)); !s) return Forward(s);
    }
    auto n = opened->ReadAt(got, MutableByteSpan(buffer.data() + got, buffer.size() - got));
    if (!n) return Forward(n);
    got += *n;
    if (got < buffer.size()) break;  // ReadAt fills the span unless the file ends first
  }
  if (after) {
    auto info = infoOf(handleOf(opened->fd()), path, "stat");
    if (!info) return Forward(info);
    *after = *info;
  }
  return got;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    removal_ = std::move(o.removal_);
    position_ = o.position_;
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::_close(fd_);
}

Result<File> File::OpenRead(const std::string& path) {
  // A directory opens too (as POSIX opens one); reading it then fails with "is a directory".
  HANDLE h = openHandle(path, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return Fail(lastError("open", path));
  const int fd = descriptorOf(h);
  if (fd < 0) return Fail(SysError("open", path, EMFILE));
  return File(fd, path);
}

Result<File> File::CreateNew(const std::string& path, uint32_t mode) {
  InterruptsHeld held;  // until the file is registered
  HANDLE h = openHandle(path, GENERIC_READ | GENERIC_WRITE, kShareAll, CREATE_NEW,
                        createAttributes(mode) | FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) return Fail(lastError("open", path));
  const int fd = descriptorOf(h);
  if (fd < 0) return Fail(SysError("open", path, EMFILE));
  File f(fd, path);
  f.removal_ = RemovalOnInterrupt(path);
  return f;
}

Result<uint64_t> File::Size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handleOf(fd_), &size)) return Fail(lastError("stat", path_));
  return static_cast<uint64_t>(size.QuadPart);
}

Result<size_t> File::ReadAt(uint64_t offset, MutableByteSpan out) const {
  size_t got = 0;
  while (got < out.size()) {
    OVERLAPPED at{};
    const uint64_t where = offset + got;
    at.Offset = DWORD(where);
    at.OffsetHigh = DWORD(where >> 32);
    DWORD n = 0;
    const DWORD ask = DWORD(std::min<size_t>(out.size() - got, 1u << 30));
    if (!::ReadFile(handleOf(fd_), out.data() + got, ask, &n, &at)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF) break;
      BY_HANDLE_FILE_INFORMATION bh{};
      if (::GetFileInformationByHandle(handleOf(fd_), &bh) && (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return Fail(SysError("read", path_, EISDIR));
      return Fail(SysError("read", path_, errnoOf(err)));
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

Status File::WriteAt(uint64_t offset, ByteSpan data) {
  size_t done = 0;
  while (done < data.size()) {
    OVERLAPPED at{};
    const uint64_t where = offset + done;
    at.Offset = DWORD(where);
    at.OffsetHigh = DWORD(where >> 32);
    DWORD n = 0;
    const DWORD ask = DWORD(std::min<size_t>(data.size() - done, 1u << 30));
    if (!::WriteFile(handleOf(fd_), data.data() + done, ask, &n, &at)) return Fail(lastError("write", path_));
    if (n == 0) return Fail(SysError("write", path_, EIO));
    done += n;
  }
  return Ok();
}

Status File::WriteAll(ByteSpan data) {
  if (auto s = WriteAt(position_, data); !s) return s;
  position_ += data.size();
  return Ok();
}

Status File::Seek(uint64_t offset) {
  position_ = offset;
  return Ok();
}

Status File::Resize(uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFileInformationByHandle(handleOf(fd_), FileEndOfFileInfo, &end, sizeof end))
    return Fail(lastError("write", path_));
  return Ok();
}

Status File::SetModificationTime(int64_t unixSeconds) {
  const uint64_t ticks = uint64_t(unixSeconds * 10000000 + int64_t(kEpochDifference));
  FILETIME written{DWORD(ticks), DWORD(ticks >> 32)};
  if (!::SetFileTime(handleOf(fd_), nullptr, nullptr, &written)) return Fail(lastError("chtimes", path_));
  return Ok();
}

void File::Discard(uint64_t, uint64_t) {}

Result<File> File::CreateSpill(const std::string& dir) {
  // Removed by the system when its last handle closes, on every way out.
  return createUniquelyNamed(dir, ".spill",
                             FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE);
}

Status CopyRange(const File& from, uint64_t fromOffset, uint64_t length, File& to) {
  return copyByReading(from, fromOffset, length, to);
}

// A temporary file in `dir`, to become `path`, whose errors name `path`.
Result<AtomicFile> AtomicFile::make(const std::string& dir, const std::string& path, uint32_t bits) {
  InterruptsHeld held;  // until the file is registered
  auto file = createUniquelyNamed(dir, ".tmp", FILE_ATTRIBUTE_NORMAL);
  if (!file) return Fail(AtPath(file.error(), "open", path));
  std::string temp = file->path();
  AtomicFile atomic(std::move(*file), path, std::move(temp));
  atomic.readOnly_ = !(bits & 0200);
  atomic.removal_ = RemovalOnInterrupt(atomic.temp_);
  return atomic;
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : file_(std::move(o.file_)), path_(std::move(o.path_)), temp_(std::move(o.temp_)), done_(o.done_),
      tempDir_(o.tempDir_), replacing_(o.replacing_), removal_(std::move(o.removal_)), readOnly_(o.readOnly_),
      tempDirPath_(std::move(o.tempDirPath_)) {
  o.done_ = true;
  o.tempDir_ = -1;
}

AtomicFile::~AtomicFile() {
  if (!done_) {
    file_ = File();
    deleteFile(tempDirPath_.empty() ? temp_ : Join(tempDirPath_, temp_));
  }
  removal_.Release();
}

Result<AtomicFile> AtomicFile::CreateAt(const DirHandle& dir, const std::string& shown, uint32_t mode, bool exactMode) {
  InterruptsHeld held;  // until the file is registered
  auto file = createUniquelyNamed(dir.path(), ".tmp", FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file) return Fail(AtPath(file.error(), "open", shown));
  const std::string full = file->path();
  const int fd = file->fd_;
  file->fd_ = -1;
  AtomicFile atomic(File(fd, shown), shown, Base(full));
  atomic.tempDirPath_ = dir.path();
  atomic.readOnly_ = !((exactMode ? mode : (mode & ~Umask())) & 0200);
  atomic.removal_ = RemovalOnInterrupt(full);
  return atomic;
}

Status AtomicFile::CommitAt(const DirHandle& dir, const std::string& name, const std::string& shown) {
  path_ = shown;
  file_ = File();
  const std::string target = Join(dir.path(), name);
  if (!replaceFile(Join(tempDirPath_, temp_), target)) return Fail(renameError(target, shown));
  done_ = true;
  removal_.Release();
  if (readOnly_) setReadOnly(target);
  return Ok();
}

Status AtomicFile::SetMode(uint32_t bits) {
  readOnly_ = !(bits & 0200);
  return Ok();
}

Status AtomicFile::Close() {
  if (file_.fd() < 0) return Ok();
  std::wstring wide;
  replacing_ = widePath(path_, wide) && ::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
  if (replacing_ && !::FlushFileBuffers(handleOf(file_.fd()))) return Fail(lastError("sync", path_));
  file_ = File();
  return Ok();
}

Status AtomicFile::Commit() {
  if (auto s = Close(); !s) return s;
  if (!replaceFile(temp_, path_)) return Fail(renameError(path_, path_));
  done_ = true;
  removal_.Release();
  if (readOnly_) setReadOnly(path_);
  return Ok();
}

// A directory is held open without FILE_SHARE_DELETE: while qarc works below it, it can be neither renamed nor
// removed, so the names resolved below it stay below it.
namespace {
constexpr DWORD kDirShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
}  // namespace

Result<DirHandle> DirHandle::Open(const std::string& path) {
  HANDLE h = openHandle(path, FILE_READ_ATTRIBUTES, kDirShare, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return Fail(lastError("open", path));
  auto info = infoOf(h, path, "open");
  if (!info || info->type != FileType::Directory) {
    ::CloseHandle(h);
    return Fail(info ? SysError("open", path, ENOTDIR) : info.error());
  }
  const int fd = descriptorOf(h);
  if (fd < 0) return Fail(SysError("open", path, EMFILE));
  return DirHandle(fd, path);
}

std::string DirHandle::nameForRemoval(const std::string& name) const { return Join(path_, name); }

Result<DirHandle> DirHandle::Child(const std::string& name, uint32_t, const std::string& shown) const {
  // `name` is one element, never "." or "..": appended as it is, without cleaning the whole path again.
  const std::string path = path_.ends_with('/') ? path_ + name : path_ + '/' + name;
  constexpr DWORD kFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = openHandle(path, FILE_READ_ATTRIBUTES, kDirShare, OPEN_EXISTING, kFlags);
  if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
    std::wstring wide;
    if (!widePath(path, wide)) return Fail(lastError("mkdir", shown));
    if (!::CreateDirectoryW(wide.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
      return Fail(lastError("mkdir", shown));
    h = openHandle(path, FILE_READ_ATTRIBUTES, kDirShare, OPEN_EXISTING, kFlags);
  }
  if (h == INVALID_HANDLE_VALUE) return Fail(lastError("mkdir", shown));
  // The handle is the entry itself, never what a link names: a link or junction there is refused.
  auto info = infoOf(h, shown, "mkdir");
  if (!info || info->type != FileType::Directory) {
    ::CloseHandle(h);
    if (!info) return Forward(info);
    if (info->type == FileType::Symlink)
      return Fail(Error(ErrorKind::Platform, "refusing to follow symbolic link " + Shown(shown)));
    return Fail(SysError("mkdir", shown, ENOTDIR));
  }
  const int fd = descriptorOf(h);
  if (fd < 0) return Fail(SysError("mkdir", shown, EMFILE));
  return DirHandle(fd, path);
}

Result<File> DirHandle::CreateNew(const std::string& name, uint32_t mode, const std::string& shown) const {
  // Without a relative open, the path below this directory (held open, so it can't be swapped meanwhile).
  auto file = File::CreateNew(Join(path_, name), mode);
  if (!file) return Fail(AtPath(file.error(), "open", shown));
  file->path_ = shown;
  return file;
}

Result<FileInfo> DirHandle::Lstat(const std::string& name, const std::string& shown) const {
  return statPath(Join(path_, name), "lstat", false, shown);
}

void DirHandle::Remove(const std::string& name) const { (void)deleteFile(Join(path_, name)); }

bool RemoveEmptyDir(const std::string& path) {
  std::wstring wide;
  return widePath(path, wide) && ::RemoveDirectoryW(wide.c_str());
}

}  // namespace qarc::fs
