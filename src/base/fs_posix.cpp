#include "base/fs.h"
#include "base/fs_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <stdexcept>

#include "base/memory.h"
#include "base/platform.h"

namespace qarc::fs {
namespace {

// Devices, FIFOs and sockets match none of the three tests and keep the type FileInfo starts with.
FileInfo FromStat(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) info.type = FileType::Regular;
  else if (S_ISDIR(st.st_mode)) info.type = FileType::Directory;
  else if (S_ISLNK(st.st_mode)) info.type = FileType::Symlink;
  // Drops the file type bits: 0100644 becomes 0644.
  info.mode = st.st_mode & 07777;
  info.size = static_cast<uint64_t>(st.st_size);
  info.mtimeSec = static_cast<int64_t>(st.st_mtime);
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
#if defined(__APPLE__)
  info.mtimeNsec = static_cast<uint32_t>(st.st_mtimespec.tv_nsec);
#else
  info.mtimeNsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);  // POSIX.1-2008
#endif
  info.uid = static_cast<uint32_t>(st.st_uid);
  info.gid = static_cast<uint32_t>(st.st_gid);
  // Capped rather than cut to 32 bits, so a huge link count can't wrap round to a small one.
  info.links = static_cast<uint32_t>(std::min<uint64_t>(st.st_nlink, UINT32_MAX));
  // st_blocks is counted in units of 512 bytes whatever the file system's block size: 8 blocks are
  // 4096 bytes. For a file with holes this can be less than `size`.
  info.allocated = static_cast<uint64_t>(st.st_blocks) * 512;
  return info;
}

}  // namespace

Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  return FromStat(st);
}

Result<FileInfo> StatOpen(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  return FromStat(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(SysError("lstat", path, errno));
  return FromStat(st);
}

namespace {

// The names of the open directory `d` (without "." and ".."), sorted; `path` names it in errors.
Result<std::vector<std::string>> readNames(DIR* d, const std::string& path) {
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  if (errno) return Fail(SysError("readdirent", path, errno));
  std::sort(names.begin(), names.end());  // std::string compares as unsigned bytes via char_traits
  return names;
}

}  // namespace

Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return Fail(SysError("open", path, errno));
  // The result, error or not, is held until the directory is closed; readNames leaves closing to
  // its caller.
  auto names = readNames(d, path);
  ::closedir(d);
  return names;
}

Result<std::vector<DirEntry>> ListDirWithStatus(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return Fail(SysError("open", path, errno));
  auto names = readNames(d, path);
  if (!names) {
    ::closedir(d);
    return Forward(names);
  }
  std::vector<DirEntry> entries;
  entries.reserve(names->size());
  // Belongs to `d`, so closedir has to wait until the last fstatat.
  const int fd = ::dirfd(d);
  for (std::string& name : *names) {
    struct stat st {};
    // A failed lookup, for instance of an entry removed since the listing, is stored with that
    // entry and does not fail the whole call. Links are described themselves, not their targets.
    Result<FileInfo> info = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                                ? Result<FileInfo>(FromStat(st))
                                : Fail(SysError("lstat", Join(path, name), errno));
    entries.push_back({std::move(name), std::move(info)});
  }
  ::closedir(d);
  return entries;
}

bool MatchesPattern(const std::string& pattern, const std::string& path) {
  // With FNM_PATHNAME a wildcard doesn't match a slash: *.txt matches a.txt but not d/a.txt.
  return ::fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME) == 0;
}

std::string WithSlashes(std::string path) { return path; }

std::string Shown(std::string path) { return path; }

Result<std::string> ReadFirstLine(const std::string& path, size_t max) {
  // Opened without waiting for a FIFO's writer; the reads then wait for data as usual.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string line;
  line.reserve(max);
  char c = 0;
  // The newline is not returned, and a longer line is cut: with `max` 4, abcdef gives abcd and the
  // rest stays unread. An end of file before any byte gives an empty line, not an error.
  while (line.size() < max) {
    const ssize_t n = ::read(fd, &c, 1);  // byte by byte: nothing past the line is taken from a shared pipe
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return Fail(SysError("read", path, e));
    }
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  ::close(fd);
  return line;
}

// The key is the name unchanged, so names that differ only in case get different keys.
std::string NameKey(std::string_view path) { return std::string(path); }

bool IsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

bool IsDriveRelative(const std::string&) { return false; }

bool MatchesName(const std::string& pattern, const std::string& path) { return MatchesPattern(pattern, path); }

// PATH_MAX counts the terminating NUL, so where it is 4096 the longest path accepted has 4095
// bytes.
bool PathTooLong(std::string_view path) { return path.size() >= PATH_MAX; }

std::string RealPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result, which has to be freed here.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    return out;
  }
  // realpath fails when an element doesn't exist. The path is then only made absolute and cleaned
  // as text, with its links unresolved; the result is empty when the current directory can't be
  // had either.
  if (!path.empty() && path[0] == '/') return Clean(path);
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return "";
  cwd.resize(std::strlen(cwd.c_str()));
  return Clean(Join(cwd, path));
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(SysError("remove", path, errno));
  return Ok();
}

uint32_t Umask() {
  // The mask can only be read by setting another, so it is swapped out and put back once, and the
  // value is kept. Later changes to the process's mask are not seen here.
  static uint32_t mask = [] {
    mode_t m = ::umask(0);
    ::umask(m);
    return static_cast<uint32_t>(m);
  }();
  return mask;
}

Status MakeDirs(const std::string& path, uint32_t mode) {
  struct stat st {};
  // stat follows links, so a link to a directory counts as the directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  // A path too long to look up is too long to create: stop here rather than walk up a hostile path's elements.
  if (errno == ENAMETOOLONG) return Fail(SysError("mkdir", path, ENAMETOOLONG));
  std::string parent = Dir(path);
  // The recursion ends at an existing ancestor or at one of these roots. For a/b/c with nothing
  // there, it makes a, then a/b, then a/b/c; if a later step fails, the earlier directories stay.
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MakeDirs(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made the directory since the first look, which is as good as making
    // it here.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(SysError("mkdir", path, err));
  }
  return Ok();
}

Result<File> OpenRegular(const std::string& path, uint64_t& size) {
  // O_NONBLOCK lets a FIFO be opened without a writer, so that it can be refused below instead of
  // blocking the program.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(SysError("open", path, errno));
  // Takes over the descriptor before the checks, so each failing return closes it. `size` is set
  // only on success.
  File f(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(SysError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(Error(ErrorKind::Platform, "read " + path + ": not a regular file"));
  size = static_cast<uint64_t>(st.st_size);
  return f;
}

// Returns how many bytes were read. `buffer` is only ever enlarged, so that it can be reused from
// file to file, and it may be longer than the contents: the caller must go by the returned count.
Result<size_t> ReadFileInto(const std::string& path, Bytes& buffer, FileInfo* after) {
  uint64_t size = 0;
  auto opened = OpenRegular(path, size);
  if (!opened) return Forward(opened);
  const int fd = opened->fd();
  auto grow = [&](size_t want) -> Status {
    if (buffer.size() >= want) return Ok();
    return TryResize(buffer, want, "read " + path + ": file too large to hold in memory");
  };
  // One byte more than the status says, so a file that grew is noticed without an extra read at the end.
  if (auto s = grow(static_cast<size_t>(size) + 1); !s) return Forward(s);
  size_t got = 0;
  for (;;) {
    if (got == buffer.size()) {
      // Reached when the file outgrew its status. A file of 10 bytes gets a buffer of 11; if it
      // has 20 by now, the first read fills the 11, the buffer grows to 65536, and reading goes on
      // until a read returns nothing.
      if (auto s = grow(std::max<size_t>(buffer.size() * 2, 65536)); !s) return Forward(s);
    }
    const size_t asked = buffer.size() - got;
    ssize_t n = ::pread(fd, buffer.data() + got, asked, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
    // A regular file reads short only at its end: the size the status gave, one byte short of the request, ends
    // the file without a read that returns nothing.
    if (got == size && static_cast<size_t>(n) < asked) break;
  }
  // Taken from the same descriptor after the last read, so it describes the file that was read
  // even if the path now names another.
  if (after) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
    *after = FromStat(st);
  }
  return got;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    removal_ = std::move(o.removal_);
    // Leaves `o` without a descriptor, or its destructor would close the one just taken over.
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> File::OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return File(fd, path);
}

Result<File> File::CreateNew(const std::string& path, uint32_t mode) {
  InterruptsHeld held;  // until the file is registered
  // O_EXCL makes the open fail if anything has the name, even a dangling link. The process's umask
  // still applies to `mode`.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode & 07777));
  if (fd < 0) return Fail(SysError("open", path, errno));
  File f(fd, path);
  f.removal_ = RemovalOnInterrupt(path);
  return f;
}

Result<uint64_t> File::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(SysError("stat", path_, errno));
  return static_cast<uint64_t>(st.st_size);
}

// Goes on after short reads, so a count below out.size() means the end of the file; ReadExactAt
// relies on this. The file position is neither used nor moved.
Result<size_t> File::ReadAt(uint64_t offset, MutableByteSpan out) const {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", path_, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// The most one write(2) is given. Linux (7.x) backs a write of 2 MiB and more with huge folios of the page cache,
// which cost far more to set up afresh where free memory is handed back to a hypervisor: 105 MB written in 4 MiB
// calls took 0.24 s of system time there, in 1 MiB calls 0.03 s. Anywhere else a call per MiB costs nothing.
constexpr size_t kWriteCall = size_t(1) << 20;

Status File::WriteAll(ByteSpan data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, std::min(data.size() - done, kWriteCall));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("write", path_, errno));
    done += static_cast<size_t>(n);
  }
  return Ok();
}

Status File::WriteAt(uint64_t offset, ByteSpan data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, std::min(data.size() - done, kWriteCall),
                         static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("write", path_, errno));
    done += static_cast<size_t>(n);
  }
  return Ok();
}

Status File::Resize(uint64_t size) {
  // Also lengthens a file, with zeros. After WriteLeavingHoles this supplies zero pages skipped at
  // the end: of ten pages with the last three zero, only 28672 bytes are written, and resizing to
  // 40960 restores the length.
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return Fail(SysError("write", path_, errno));
  return Ok();
}

// Sets the position from which WriteAll, and CopyRange for its target, carry on.
Status File::Seek(uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return Fail(SysError("write", path_, errno));
  return Ok();
}

Status File::SetModificationTime(int64_t unixSeconds) {
  static_assert(sizeof(time_t) >= sizeof(int64_t), "whole 64-bit seconds fit the platform's time");
  // Zeroed, so the modification time gets no fraction of a second.
  struct timespec times[2] = {};
  times[0].tv_nsec = UTIME_OMIT;  // access time
  times[1].tv_sec = static_cast<time_t>(unixSeconds);
  if (::futimens(fd_, times) != 0) return Fail(SysError("chtimes", path_, errno));
  return Ok();
}

void File::Discard(uint64_t offset, uint64_t length) {
#if QARC_HAVE_PUNCH_HOLE
  // The range reads as zeros afterwards and the file keeps its size. A refusal is ignored, and an
  // empty range is skipped because fallocate rejects a length of 0.
  if (length > 0)
    (void)::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                      static_cast<off_t>(length));
#else
  (void)offset;
  (void)length;
#endif
}

// A new file open read-write in `dir`, under a dot-prefixed random name ending in `suffix`, bits 0600. Its errors
// name the file it tried.
static Result<File> createUniquelyNamed(const std::string& dir, const char* suffix) {
  // Six bytes make twelve hexadecimal digits in the name.
  uint8_t rnd[6];
  std::string temp;
  for (int attempt = 0; attempt < 100; ++attempt) {
    scratchNameBytes(rnd);
    temp = Join(dir, ".qarc-" + hexSuffix(rnd) + suffix);
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return File(fd, temp);
    // Only a name already taken is worth another try. Other errors leave the loop at once, with
    // errno still set for the report below.
    if (errno != EEXIST) break;
  }
  return Fail(SysError("open", temp, errno));
}

Result<File> File::CreateSpill(const std::string& dir) {
  InterruptsHeld held;  // until the name is gone
  auto file = createUniquelyNamed(dir, ".spill");
  // The data stays reachable through the descriptor and is freed when that is closed, so no
  // registration for removal is needed. path() still gives the old name, for use in errors.
  if (file) ::unlink(file->path().c_str());
  return file;
}

Status CopyRange(const File& from, uint64_t fromOffset, uint64_t length, File& to) {
#if !QARC_HAVE_COPY_FILE_RANGE
  return copyByReading(from, fromOffset, length, to);
#else
  while (length > 0) {
    loff_t in = static_cast<loff_t>(fromOffset);
    // The source offset is passed explicitly, while the null makes the kernel write at the
    // target's position and advance it. One call asks for at most 1 GiB, so 3 GiB take at least
    // three.
    ssize_t n = ::copy_file_range(from.fd(), &in, to.fd(), nullptr, static_cast<size_t>(std::min<uint64_t>(length, 1u << 30)), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The kernel can't copy between these two files. Both offsets stand just past what was
      // copied so far, so copyByReading can take over in the middle.
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF)
        return copyByReading(from, fromOffset, length, to);
      return Fail(SysError("write", to.path(), errno));
    }
    // The source ended before `length` bytes were copied.
    if (n == 0) return Fail(Error(ErrorKind::Corrupt, "unexpected EOF"));
    fromOffset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return Ok();
#endif
}

// A temporary file in `dir`, to become `path`, whose errors name `path`.
Result<AtomicFile> AtomicFile::make(const std::string& dir, const std::string& path, uint32_t bits) {
  InterruptsHeld held;  // until the file is registered
  auto file = createUniquelyNamed(dir, ".tmp");
  if (!file) return Fail(AtPath(file.error(), "open", path));
  std::string temp = file->path();
  // Set on the descriptor because the file was created with 0600, and fchmod is not subject to the
  // umask. No AtomicFile owns the name yet, so a failure has to unlink it by hand.
  if (::fchmod(file->fd(), bits & 07777) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Fail(SysError("chmod", path, err));
  }
  AtomicFile atomic(std::move(*file), path, std::move(temp));
  // Uses the member, since `temp` has been moved from.
  atomic.removal_ = RemovalOnInterrupt(atomic.temp_);
  return atomic;
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : file_(std::move(o.file_)), path_(std::move(o.path_)), temp_(std::move(o.temp_)), done_(o.done_),
      tempDir_(o.tempDir_), replacing_(o.replacing_), removal_(std::move(o.removal_)) {
  // The moved-from object must neither remove the temporary file nor close the directory, both of
  // which now belong to this one.
  o.done_ = true;
  o.tempDir_ = -1;
}

AtomicFile::~AtomicFile() {
  // Also reached after a failed commit, since done_ is set only once the rename has succeeded.
  if (!done_) {
    file_ = File();
    if (tempDir_ >= 0) ::unlinkat(tempDir_, temp_.c_str(), 0);
    else ::unlink(temp_.c_str());
  }
  removal_.Release();  // before the descriptor it may name is closed
  if (tempDir_ >= 0) ::close(tempDir_);
}

Result<AtomicFile> AtomicFile::CreateAt(const DirHandle& dir, const std::string& shown, uint32_t mode, bool exactMode) {
  InterruptsHeld held;  // until the file is registered
  // A duplicate of its own, so the AtomicFile can outlive `dir`.
  const int dirFd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (dirFd < 0) return Fail(SysError("open", shown, errno));
  uint8_t rnd[6];
  int err = EEXIST;
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    scratchNameBytes(rnd);
    std::string temp = ".qarc-" + hexSuffix(rnd) + ".tmp";
    int fd = ::openat(dirFd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // EEXIST keeps the loop going and other errors end it. After a hundred taken names, EEXIST
      // itself is reported.
      err = errno;
      continue;
    }
    AtomicFile file(File(fd, shown), shown, std::move(temp));
    // From here the destructor of `file` closes dirFd, so only the path on which no file was made
    // closes it by hand.
    file.tempDir_ = dirFd;
    file.removal_ = RemovalOnInterrupt(dir.nameForRemoval(file.temp_));
    const uint32_t bits = exactMode ? mode : (mode & ~Umask());
    if (::fchmod(fd, bits & 07777) != 0) return Fail(SysError("chmod", shown, errno));  // removed on return
    return file;
  }
  ::close(dirFd);
  return Fail(SysError("open", shown, err));
}

Status AtomicFile::CommitAt(const DirHandle& dir, const std::string& name, const std::string& shown) {
  path_ = shown;
  // Both names are relative to open directories, so the rename is unaffected if either directory
  // has been moved. On failure done_ stays false and the destructor removes the temporary.
  if (::renameat(tempDir_, temp_.c_str(), dir.fd(), name.c_str()) != 0) return Fail(SysError("rename", shown, errno));
  done_ = true;
  removal_.Release();
  file_ = File();
  return Ok();
}

namespace {

Status syncDir(const std::string& dir, const std::string& pathForErrors) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("sync", pathForErrors, errno));
  int rc = ::fsync(fd);
  // Kept before close can change it.
  int err = errno;
  ::close(fd);
  // Some file systems can't sync a directory; the rename is then as durable as they make it.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return Fail(SysError("sync", pathForErrors, err));
  return Ok();
}

}  // namespace

// Has to come before Close or Commit, which give up the descriptor. The umask is not applied.
Status AtomicFile::SetMode(uint32_t bits) {
  if (::fchmod(file_.fd(), static_cast<mode_t>(bits & 07777)) != 0) return Fail(SysError("chmod", path_, errno));
  return Ok();
}

void closeDescriptor(int fd) { ::close(fd); }

Result<DirHandle> DirHandle::Open(const std::string& path) {
  // A link at `path` itself is followed here, unlike in Child.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return DirHandle(fd, path);
}

std::string DirHandle::nameForRemoval(const std::string& name) const {
#if QARC_HAVE_PROC_FD
  // The directory is known by its descriptor; the handler reaches the file through it, wherever it was moved.
  return "/proc/self/fd/" + std::to_string(fd_) + "/" + name;
#else
  return Join(path_, name);
#endif
}

Result<DirHandle> DirHandle::Child(const std::string& name, uint32_t mode, const std::string& shown) const {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(fd_, name.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) {
    // EEXIST means that something took the name since the first open; the second open decides
    // whether it is a directory.
    if (::mkdirat(fd_, name.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
      return Fail(SysError("mkdir", shown, errno));
    fd = ::openat(fd_, name.c_str(), kFlags);
  }
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    // Depending on the system, opening a link with these flags gives ELOOP or ENOTDIR. A plain
    // file gives ENOTDIR too, so the entry is looked at to choose the message.
    if ((err == ELOOP || err == ENOTDIR) && ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      return Fail(Error(ErrorKind::Platform, "refusing to follow symbolic link " + shown));
    return Fail(SysError("mkdir", shown, err));
  }
  // `name` is one element, never "." or "..": appended as it is, without cleaning the whole path again.
  return DirHandle(fd, path_.ends_with('/') ? path_ + name : path_ + '/' + name);
}

Result<File> DirHandle::CreateNew(const std::string& name, uint32_t mode, const std::string& shown) const {
  InterruptsHeld held;  // until the file is registered
  int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode & 07777));
  if (fd < 0) return Fail(SysError("open", shown, errno));
  File f(fd, shown);
  f.removal_ = RemovalOnInterrupt(nameForRemoval(name));
  return f;
}

Result<FileInfo> DirHandle::Lstat(const std::string& name, const std::string& shown) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(SysError("lstat", shown, errno));
  return FromStat(st);
}

// Without AT_REMOVEDIR this removes files and links but no directories. Failure is ignored.
void DirHandle::Remove(const std::string& name) const { (void)::unlinkat(fd_, name.c_str(), 0); }

bool RemoveEmptyDir(const std::string& path) { return ::rmdir(path.c_str()) == 0; }


Status AtomicFile::Close() {
  // A second call does nothing, so Commit may follow an explicit Close.
  if (file_.fd() < 0) return Ok();
  struct stat st {};
  // lstat, so that even a dangling link counts as something to be replaced.
  replacing_ = ::lstat(path_.c_str(), &st) == 0;
  // The new contents must be on disk before they take the old file's place; otherwise a crash
  // after the rename could lose both.
  if (replacing_ && ::fsync(file_.fd()) != 0) return Fail(SysError("sync", path_, errno));
  file_ = File();
  return Ok();
}

Status AtomicFile::Commit() {
  if (auto s = Close(); !s) return s;
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    int err = errno;
    return Fail(SysError("rename", path_, err));
  }
  done_ = true;
  removal_.Release();
  // Makes the replacement itself durable. An error from here comes after the rename, when the new
  // file already stands at path_.
  if (replacing_) return syncDir(Dir(path_), path_);
  return Ok();
}

}  // namespace qarc::fs
