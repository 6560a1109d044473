// The file-system layer: every platform call of qarc goes through here (fs_posix.cpp, fs_windows.cpp). A descriptor
// is an int on both: on Windows a C runtime descriptor that wraps the file's handle.
// Platform errors read like "open PATH: no such file or directory" and keep their errno; their kind tells what
// decisions need of it (ErrorKind::NotFound for "does not exist", ErrorKind::Exists for "already exists").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/interrupt.h"
#include "base/path.h"  // paths are handled with these throughout

namespace qarc::fs {

enum class FileType : uint8_t { Regular, Directory, Symlink, Other };

struct FileInfo {
  FileType type = FileType::Other;
  bool hidden = false;  // the Windows hidden attribute
  uint32_t mode = 0;  // full st_mode permission bits (mode & 07777)
  uint64_t size = 0;
  int64_t mtimeSec = 0;  // whole seconds, fraction dropped
  uint64_t device = 0;   // with `inode`, names the file itself whatever path reached it
  uint64_t inode = 0;
  // What `create --preserve` keeps besides (base/fs_meta.h).
  uint32_t mtimeNsec = 0;     // the fraction of mtimeSec, in nanoseconds
  uint32_t uid = 0, gid = 0;  // POSIX owner and group (0 on Windows)
  uint32_t links = 1;         // hard links to the file (saturating)
  uint64_t allocated = 0;     // bytes of disk given to it (POSIX st_blocks; its size on Windows)
};

// The file open at `fd` (following nothing).
Result<FileInfo> StatOpen(int fd, const std::string& path);

Result<FileInfo> Stat(const std::string& path);   // follows symbolic links
Result<FileInfo> Lstat(const std::string& path);  // does not follow

// Names in a directory (without "." and ".."), sorted in ascending byte order.
Result<std::vector<std::string>> ListDir(const std::string& path);

// A directory's entries with their status as Lstat gives it (links not followed), in the order of ListDir. Each
// status is read relative to the open directory (on Windows the listing itself carries it: one request per
// directory instead of three per entry), so a walk does not resolve every path from the top again. An entry whose
// status can't be read carries the error Lstat would give for Join(path, name).
struct DirEntry {
  std::string name;
  Result<FileInfo> info;
};
Result<std::vector<DirEntry>> ListDirWithStatus(const std::string& path);

// Creates `path` and every missing parent with `mode` (umask applies); existing directories stay as they are.
Status MakeDirs(const std::string& path, uint32_t mode);

// Shell-style pattern matching of a whole "/"-separated path: "*" and "?" match any characters but "/", "[...]" a
// set of them ("[!...]" its complement), a backslash quotes the next character, and a "/" only matches a "/" of the
// pattern (fnmatch with FNM_PATHNAME). A leading "." is matched like any other character.
bool MatchesPattern(const std::string& pattern, const std::string& path);

// MatchesPattern as the file system compares names: on Windows without regard to letter case (NameKey), and with
// "\" of the pattern as a separator like "/"; elsewhere MatchesPattern itself.
bool MatchesName(const std::string& pattern, const std::string& path);

// A path as the user gave it, written with "/" only: on Windows every "\" is a separator and becomes "/" (the form
// qarc handles and stores); elsewhere the path is returned as it is ("\" is an ordinary character of a name).
std::string WithSlashes(std::string path);

// A path as messages show it: on Windows every "/" becomes "\", the platform's separator, so that what the program
// joins below a path the user gave reads in one spelling with it (never the "/" form qarc handles); elsewhere the
// path as it is. Every error of this layer names its path this way.
std::string Shown(std::string path);

// The bytes of `path` up to its first "\n" (not included), its end or `max` bytes, read in order from the start:
// pipes, FIFOs and /dev/stdin work as files do. A FIFO with no writer gives what it holds (nothing), never waits.
Result<std::string> ReadFirstLine(const std::string& path, size_t max);

// `path` as the file system compares names: itself, or on Windows (whose volumes ignore letter case) in upper case,
// so that two paths naming one file give the same key.
std::string NameKey(std::string_view path);

// Whether `path` is longer than the platform can name a file by: PATH_MAX bytes on POSIX, 32,767 UTF-16 units (the
// long form Windows is given such paths in) on Windows.
bool PathTooLong(std::string_view path);

// Whether `path` is relative to a drive's current directory ("C:proj", "D:"): Windows only.
bool IsDriveRelative(const std::string& path);

// Whether the "/"-separated `path` is absolute: "/…", on Windows also "C:/…".
bool IsAbsolute(const std::string& path);

// The absolute form of `path` ("/"-separated): its links resolved where the platform resolves them (POSIX
// realpath), else the current directory joined with it and cleaned. Empty when neither can be had.
std::string RealPath(const std::string& path);

// Removes the file (or link) at `path`.
Status RemoveFile(const std::string& path);

// The process umask, read once.
uint32_t Umask();

// Reads the whole file, following links. Refuses what is not a regular file without opening it.
Result<Bytes> ReadFile(const std::string& path);
// As ReadFile, into `buffer`, which is reused: it only ever grows (its first bytes hold the contents) and its memory
// is kept, so a caller reading many files touches no fresh memory. Returns the number of bytes read. When `after`
// is given it receives the open file's status once the contents are read (the same file, without a second lookup).
Result<size_t> ReadFileInto(const std::string& path, Bytes& buffer, FileInfo* after = nullptr);


class File;
// Opens `path` for reading when it is a regular file (following links) and gives its size. FIFOs and devices are
// opened without blocking and refused ("read <path>: not a regular file"); a directory gives "is a directory".
Result<File> OpenRegular(const std::string& path, uint64_t& size);

// An open file descriptor, closed on destruction (a close failure is not reported).
class File {
 public:
  File() = default;
  explicit File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), removal_(std::move(o.removal_)) {
    o.fd_ = -1;
#ifdef _WIN32
    position_ = o.position_;
#endif
  }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  static Result<File> OpenRead(const std::string& path);
  // Creates `path` as a new file open for writing, with `mode` under the umask. Fails (kind Exists) when anything
  // already stands at `path`, a symbolic link included: nothing is ever followed or truncated. Until the file is
  // closed, an interruption of the process removes it (it is not finished yet).
  static Result<File> CreateNew(const std::string& path, uint32_t mode);

  Result<uint64_t> Size() const;
  // Reads up to out.size() bytes at `offset`; returns how many were read (short only at end of file).
  Result<size_t> ReadAt(uint64_t offset, MutableByteSpan out) const;
  // Reads exactly out.size() bytes at `offset`; a file that ends first gives "unexpected EOF"
  // ("EOF" when not a single byte could be read), of kind Corrupt: the data it should hold is cut short.
  Status ReadExactAt(uint64_t offset, MutableByteSpan out) const;
  Status WriteAll(ByteSpan data);
  // Writes all of `data` at `offset` without moving the file position.
  Status WriteAt(uint64_t offset, ByteSpan data);
  // Cuts the file to, or extends it with zeros to, `size` bytes.
  Status Resize(uint64_t size);
  // Moves the file position (where WriteAll and CopyRange write) to `offset`.
  Status Seek(uint64_t offset);
  // Sets the file's modification time to `unixSeconds` (whole seconds) through its descriptor, so no path is
  // resolved again; the access time stays as it is. Errors read "chtimes <path>: ...". Writing afterwards moves the
  // time on again: call it when the contents are complete.
  Status SetModificationTime(int64_t unixSeconds);

  // Gives the disk space of [offset, offset + length) back where the file system can (reads then give zeros);
  // a no-op elsewhere.
  void Discard(uint64_t offset, uint64_t length);

  // An anonymous read-write scratch file in `dir`: created under a dot-prefixed random name (bits 0600) and
  // unlinked at once, so it vanishes with its descriptor on every way out and never collides with real entries.
  static Result<File> CreateSpill(const std::string& dir);

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  friend class DirHandle;
  friend class AtomicFile;
  int fd_ = -1;
  std::string path_;
  RemovalOnInterrupt removal_;
#ifdef _WIN32
  uint64_t position_ = 0;  // where WriteAll writes: reads at an offset move the handle's own position there
#endif
};

// Copies `length` bytes from `from` at `fromOffset` to the current position of `to` (copy_file_range where the
// kernel supports it, a read/write loop otherwise). Fails with "unexpected EOF" when `from` ends first.
Status CopyRange(const File& from, uint64_t fromOffset, uint64_t length, File& to);

// An open directory under which names are resolved one element at a time, never through a symbolic link: the
// road of extraction, where an archive or a neighbour could plant links below the destination. Each call resolves
// a single name (no separator, never ".."), so a link can only stand at that name, where it is refused or replaced.
// Errors name `shown`, the path the user knows. (Windows will give its own form: reparse points.)
class DirHandle {
 public:
  DirHandle() = default;
  DirHandle(DirHandle&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  DirHandle& operator=(DirHandle&& o) noexcept;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle();

  // The directory at `path`, a link there followed (whoever names a directory chose it).
  static Result<DirHandle> Open(const std::string& path);
  // The directory `name` in this one, made with `mode` (umask applies) when missing. A symbolic link there fails with
  // "refusing to follow symbolic link <shown>"; other failures read "mkdir <shown>: ...".
  Result<DirHandle> Child(const std::string& name, uint32_t mode, const std::string& shown) const;
  // As File::CreateNew, for `name` in this directory: fails (kind Exists) when anything stands there, a link included.
  // The file is removed on an interruption until it is closed; this directory must stay open as long.
  Result<File> CreateNew(const std::string& name, uint32_t mode, const std::string& shown) const;
  // The status of `name` itself (a link is not followed).
  Result<FileInfo> Lstat(const std::string& name, const std::string& shown) const;
  // Removes the entry `name` (not a directory); failures are ignored.
  void Remove(const std::string& name) const;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // How the interrupt handler names `name` in this directory.
  std::string nameForRemoval(const std::string& name) const;
  // The path it was opened by (with the names of Child below it): for messages and the platforms without a
  // relative open.
  const std::string& path() const { return path_; }

 private:
  DirHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;  // as it was opened (joined names below Open's path)
};

// Removes the directory `path` when it is empty; false when it is not removed (not empty, or any failure).
bool RemoveEmptyDir(const std::string& path);

// A file written under a temporary name in the destination's directory and renamed over `path` by Commit().
// Until then an existing file at `path` is untouched; if Commit() is never reached the temporary file is removed,
// and so it is when the process is interrupted. A file that replaces an existing one is synced to disk before the
// rename, and its directory after it.
class AtomicFile {
 public:
  // `mode` is applied with the umask unless `exactMode` is set (then it is taken as it is).
  static Result<AtomicFile> Create(const std::string& path, uint32_t mode, bool exactMode = false);
  // A temporary file in `dir` (named as Create names them) whose final name is given to CommitTo; until then its
  // errors name `dir`. `mode` is applied with the umask.
  static Result<AtomicFile> CreateIn(const std::string& dir, uint32_t mode);
  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  Status Write(ByteSpan data);
  // Closes the temporary file (synced first when it will replace an existing file); Commit then only renames it.
  // Lets a caller finish many files before renaming any without holding their descriptors.
  Status Close();
  Status Commit();
  // Renames the temporary file to `path` instead of the path it was made for (in the same file system).
  Status CommitTo(const std::string& path);
  // A temporary file in the open directory `dir`, whose errors name `shown` until it is committed. `mode` is applied
  // with the umask unless `exactMode` is set.
  static Result<AtomicFile> CreateAt(const DirHandle& dir, const std::string& shown, uint32_t mode,
                                     bool exactMode = false);
  // Renames a file of CreateAt to `name` in the open directory `dir` (in the same file system), replacing what stands
  // there (a link is replaced, not followed); errors name `shown`.
  Status CommitAt(const DirHandle& dir, const std::string& name, const std::string& shown);
  // Sets the permission bits exactly (no umask).
  Status SetMode(uint32_t bits);
  File& file() { return file_; }
  const std::string& tempPath() const { return temp_; }

 private:
  static Result<AtomicFile> make(const std::string& dir, const std::string& path, uint32_t bits);
  AtomicFile(File f, std::string path, std::string temp)
      : file_(std::move(f)), path_(std::move(path)), temp_(std::move(temp)) {}
  File file_;
  std::string path_;
  std::string temp_;
  bool done_ = false;
  int tempDir_ = -1;  // CreateAt: a descriptor of the temporary file's directory (owned), temp_ its name there
  bool replacing_ = false;  // an entry stood at `path_` when the file was closed
  RemovalOnInterrupt removal_;  // the temporary file, until it is renamed or removed
#ifdef _WIN32
  bool readOnly_ = false;  // the read-only attribute is set once the file has its name
  std::string tempDirPath_;  // CreateAt: the directory of the temporary file
#endif
};


// Platform error for operation `op` on `path` with errno `err`: "op path: message".
Error SysError(std::string_view op, const std::string& path, int err);
// A platform error met on a file the user never sees (a temporary or scratch file) told as `op` on `path`, the file
// the user knows; errors of our own pass unchanged.
Error AtPath(const Error& e, std::string_view op, const std::string& path);

}  // namespace qarc::fs
