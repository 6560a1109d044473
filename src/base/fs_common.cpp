// The parts of the file layer that are the same on every platform.
#include <algorithm>
#include <climits>
#include <cstring>
#include <random>

#include "base/fs.h"
#include "base/fs_internal.h"

namespace qarc::fs {

std::string hexSuffix(ByteSpan rnd) {
  static const char kHex[] = "0123456789abcdef";
  std::string suffix;
  for (uint8_t b : rnd) {
    suffix += kHex[b >> 4];
    suffix += kHex[b & 15];
  }
  return suffix;
}

Error SysError(std::string_view op, const std::string& path, int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' && !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z'))
    msg[0] = char(msg[0] - 'A' + 'a');
  std::string text(op);
  text += ' ';
  text += Shown(path);
  text += ": ";
  text += msg;
  return Error(std::move(text), err);
}

Error AtPath(const Error& e, std::string_view op, const std::string& path) {
  return e.sys_errno() != 0 ? SysError(op, path, e.sys_errno()) : e;
}

Result<Bytes> ReadFile(const std::string& path) {
  Bytes data;
  auto got = ReadFileInto(path, data);
  if (!got) return Forward(got);
  data.resize(*got);
  return data;
}

Status File::ReadExactAt(uint64_t offset, MutableByteSpan out) const {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return Fail(ErrorKind::Corrupt, "EOF");
  auto n = ReadAt(offset, out);
  if (!n) return Forward(n);
  if (*n == out.size()) return Ok();
  return Fail(ErrorKind::Corrupt, *n == 0 && !out.empty() ? "EOF" : "unexpected EOF");
}

// Names of temporary and scratch files draw from the system's generator, not the replaceable secure source: when
// and how many of them a run makes must not change the salts, nonces and UUIDs it draws.
void scratchNameBytes(std::span<uint8_t> out) {
  std::random_device device;
  for (uint8_t& b : out) b = static_cast<uint8_t>(device());
}

constexpr size_t kCopyPiece = size_t(8) << 20;

Status copyByReading(const File& from, uint64_t offset, uint64_t length, File& to) {
  Bytes buffer(static_cast<size_t>(std::min<uint64_t>(length, kCopyPiece)));
  while (length > 0) {
    MutableByteSpan piece(buffer.data(), static_cast<size_t>(std::min<uint64_t>(length, buffer.size())));
    if (auto s = from.ReadExactAt(offset, piece); !s)
      return Fail(Error(s.error().kind(), "unexpected EOF", s.error().sys_errno()));
    if (auto s = to.WriteAll(piece); !s) return s;
    offset += piece.size();
    length -= piece.size();
  }
  return Ok();
}

Result<AtomicFile> AtomicFile::Create(const std::string& path, uint32_t mode, bool exactMode) {
  return make(Dir(path), path, exactMode ? mode : (mode & ~Umask()));
}

Result<AtomicFile> AtomicFile::CreateIn(const std::string& dir, uint32_t mode) {
  return make(dir, dir, mode & ~Umask());
}

Status AtomicFile::Write(ByteSpan data) {
  auto s = file_.WriteAll(data);
  if (!s) return Fail(AtPath(s.error(), "write", path_));
  return Ok();
}

Status AtomicFile::CommitTo(const std::string& path) {
  path_ = path;
  return Commit();
}

DirHandle& DirHandle::operator=(DirHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) closeDescriptor(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

DirHandle::~DirHandle() {
  if (fd_ >= 0) closeDescriptor(fd_);
}

}  // namespace qarc::fs

namespace qarc::fs {

Status WriteLeavingHoles(File& file, uint64_t& at, ByteSpan data) {
  constexpr uint64_t kPage = 4096;
  size_t done = 0, runStart = 0;  // data[runStart, done) is to be written at `at` - (done - runStart)
  auto flush = [&]() -> Status {
    if (done == runStart) return Ok();
    return file.WriteAt(at - (done - runStart), data.subspan(runStart, done - runStart));
  };
  while (done < data.size()) {
    // Up to the next page boundary of the file, so whole pages are looked at.
    const size_t n = size_t(std::min<uint64_t>(data.size() - done, kPage - at % kPage));
    ByteSpan piece = data.subspan(done, n);
    if (n == kPage && std::all_of(piece.begin(), piece.end(), [](uint8_t b) { return b == 0; })) {
      if (auto s = flush(); !s) return s;
      runStart = done + n;
    }
    at += n;
    done += n;
  }
  return flush();
}

}  // namespace qarc::fs
