#include "writer/collect_files.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "base/memory.h"
#include "base/random.h"
#include "base/spill.h"
#include "format/crc32.h"
#include "format/header.h"
#include "protect/zstd_profile.h"
#include "protect/zstd_stream.h"

namespace qarc {
namespace {

// More than the largest frame the encoder can make of `n` bytes.
uint64_t frameRoom(uint64_t n) { return n + n / 128 + (64u << 10); }

// What a status read (following links) said about a gathered path before anything is opened.
enum class Kind : uint8_t { Unknown, Regular, Directory, Other };

struct PreStat {
  Kind kind = Kind::Unknown;
  uint64_t size = 0;
  bool streamed = false;  // read in pieces by the consumer, not by a worker
  // The bytes a worker holds for this file.
  uint64_t held() const { return streamed ? 0 : size; }
};

constexpr size_t kStreamPiece = size_t(4) << 20;

// Files above this size are not read whole: the consumer streams them into the stored data.
uint64_t streamThreshold() { return std::min<uint64_t>(SpillThreshold() / 2, uint64_t(32) << 20); }

// The outcome of reading one file on a worker.
struct FileResult {
  std::optional<Error> readFailure;  // reported as a warning; the file gets no entry
  bool outOfMemory = false;
  bool streamHere = false;  // left to the consumer
  Bytes stored;
  uint64_t storedSize = 0;
  uint64_t uncompressedSize = 0;
  uint32_t checksum = 0;
  fs::FileInfo info;
};

PreStat preStat(const std::string& path) {
  auto info = fs::Stat(path);
  if (!info) return {};
  switch (info->type) {
    case fs::FileType::Regular: return {Kind::Regular, info->size, info->size > streamThreshold()};
    case fs::FileType::Directory: return {Kind::Directory, 0};
    default: return {Kind::Other, 0};
  }
}

// Buffers handed back by the consumer once their bytes are appended, for the workers to fill again: memory that is
// already mapped costs no page faults and no clearing. The idle buffers are bounded in number and in bytes.
class BufferPool {
 public:
  explicit BufferPool(size_t maxBuffers) : maxBuffers_(maxBuffers) {}
  Bytes get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return {};
    Bytes b = std::move(free_.back());
    free_.pop_back();
    idleBytes_ -= b.capacity();
    return b;
  }
  void put(Bytes b) {
    std::lock_guard lock(mu_);
    if (free_.size() >= maxBuffers_ || idleBytes_ + b.capacity() > kMaxIdleBytes) return;
    idleBytes_ += b.capacity();
    free_.push_back(std::move(b));
  }

  static constexpr size_t kMaxIdleBytes = 32u << 20;

 private:
  std::mutex mu_;
  std::vector<Bytes> free_;
  size_t idleBytes_ = 0;
  const size_t maxBuffers_;
};

// What one worker keeps from file to file.
struct WorkerState {
  std::optional<ZstdEncoder> encoder;  // per-file mode only
  Bytes readBuffer;                    // reused while it stays small
  static constexpr size_t kMaxKeptReadBuffer = 32u << 20;
};

// Reads, checksums and (per-file mode) compresses one file. Only regular files, reached directly or through links,
// are opened: FIFOs, devices, sockets and directories are refused by their status, so nothing blocks.
FileResult processFile(const std::string& path, const PreStat& pre, WorkerState& worker, BufferPool& pool) {
  const Kind kind = pre.kind;
  FileResult r;
  try {
    if (kind == Kind::Directory) {
      r.readFailure = Error("read " + path + ": is a directory");
      return r;
    }
    if (kind == Kind::Other) {
      r.readFailure = Error("read " + path + ": not a regular file");
      return r;
    }
    // Kind::Unknown (the status read failed) falls through: the open reports the cause.
    if (worker.readBuffer.capacity() == 0) worker.readBuffer = pool.get();
    ReserveLarge(worker.readBuffer, size_t(pre.size) + 1);
    auto n = fs::ReadFileInto(path, worker.readBuffer);
    if (!n) {
      r.readFailure = n.error();
      return r;
    }
    ByteSpan content(worker.readBuffer.data(), *n);
    auto info = fs::Stat(path);
    if (!info) {
      r.readFailure = info.error();
      return r;
    }
    r.info = *info;
    r.uncompressedSize = content.size();
    r.checksum = Crc32Compute(content);
    if (worker.encoder) {
      r.stored = pool.get();
      r.stored.clear();
      ReserveLarge(r.stored, frameRoom(content.size()));
      worker.encoder->CompressAppend(content, r.stored);
    } else {
      // The raw contents are the stored bytes: hand the read buffer over instead of copying it.
      r.stored = std::move(worker.readBuffer);
      r.stored.resize(content.size());
      worker.readBuffer = Bytes();
    }
    if (worker.readBuffer.capacity() > WorkerState::kMaxKeptReadBuffer) worker.readBuffer = Bytes();
  } catch (const std::bad_alloc&) {
    r = FileResult{};
    r.outOfMemory = true;
  }
  return r;
}

// Workers claim files in order within a window (count and bytes) ahead of the consumer, which takes the results
// strictly in order. The file the consumer waits for is always allowed to proceed, so the window never deadlocks;
// files in flight therefore hold at most that file plus maxBytesAhead.
class Pipeline {
 public:
  Pipeline(const std::vector<FileToProcess>& files, const std::vector<PreStat>& pre, const Config& config,
           const CollectLimits& limits)
      : files_(files), pre_(pre), perFile_(!config.GlobalCompression), level_(config.CompressionLevel),
        window_(limits.maxFilesAhead), maxBytes_(limits.maxBytesAhead), pool_(2 * workerCount(limits) + 2) {
    const unsigned n = workerCount(limits);
    if (window_ == 0) window_ = 8 * size_t(n);
    slots_.resize(window_);
    workers_.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      try {
        workers_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        if (workers_.empty()) throw;  // fewer workers only cost speed; none at all is a failure
        break;
      }
    }
  }

  static unsigned workerCount(const CollectLimits& limits) {
    if (limits.threads != 0) return limits.threads;
    return std::clamp(std::thread::hardware_concurrency(), 1u, 64u);
  }

  ~Pipeline() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers_) w.join();
  }

  // The result of file `i`; must be called for i = 0, 1, 2, … in turn.
  // Gives a result's buffer back for reuse once its bytes are appended.
  void recycle(Bytes buffer) { pool_.put(std::move(buffer)); }

  FileResult take(size_t i) {
    std::unique_lock lock(mu_);
    Slot& slot = slots_[i % window_];
    cv_.wait(lock, [&] { return slot.done; });
    FileResult r = std::move(slot.result);
    slot = Slot{};
    bytesAhead_ -= pre_[i].held();
    ++nextConsume_;
    lock.unlock();
    cv_.notify_all();
    return r;
  }

 private:
  struct Slot {
    bool reserved = false;  // its file's bytes are counted in bytesAhead_
    bool done = false;
    FileResult result;
  };

  // The bytes held for files after the one the consumer waits for: that one always proceeds and is not counted,
  // so a large file never stops the others from working beside it.
  uint64_t bytesAheadOfNext() const {
    const Slot& next = slots_[nextConsume_ % window_];
    return bytesAhead_ - (next.reserved ? pre_[nextConsume_].held() : 0);
  }

  void run() {
    WorkerState state;
    if (perFile_) state.encoder.emplace(level_);
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || next_ >= files_.size() || next_ < nextConsume_ + window_; });
      if (stop_ || next_ >= files_.size()) return;
      size_t j = next_++;
      if (pre_[j].streamed) {
        Slot& slot = slots_[j % window_];
        slot.result.streamHere = true;
        slot.done = true;
        cv_.notify_all();
        continue;
      }
      uint64_t size = pre_[j].size;
      cv_.wait(lock, [&] { return stop_ || j == nextConsume_ || bytesAheadOfNext() + size <= maxBytes_; });
      if (stop_) return;
      bytesAhead_ += size;
      slots_[j % window_].reserved = true;
      lock.unlock();
      FileResult r = processFile(files_[j].FullPath, pre_[j], state, pool_);
      lock.lock();
      Slot& slot = slots_[j % window_];
      slot.result = std::move(r);
      slot.done = true;
      cv_.notify_all();
    }
  }

  const std::vector<FileToProcess>& files_;
  const std::vector<PreStat>& pre_;
  const bool perFile_;
  const int64_t level_;
  size_t window_;
  const uint64_t maxBytes_;
  std::vector<Slot> slots_;
  BufferPool pool_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;         // next file to claim
  size_t nextConsume_ = 0;  // next file the consumer takes
  uint64_t bytesAhead_ = 0;  // sizes of claimed files not yet taken
  bool stop_ = false;
};

FileEntry makeEntry(const FileToProcess& file, const FileResult& r, uint64_t dataOffset, bool perFile) {
  FileEntry e;
  e.Path = file.RelativePath;  // paths here are "/"-separated already, as stored paths must be
  e.Type = "file";
  auto uuid = NewUUIDv4();
  e.UUID.assign(uuid.begin(), uuid.end());
  e.CreationTime = UnixTicksToNetTicks(r.info.mtimeSec);
  e.ModificationTime = e.CreationTime;
  e.Permissions = uint16_t(r.info.mode & 0777);
  e.Status = 0;
  e.OriginalFilename = fs::Base(file.FullPath);
  e.UncompressedSize = r.uncompressedSize;
  e.Checksum = r.checksum;
  e.DataOffset = dataOffset;
  e.DataSize = r.storedSize;
  e.Compression = perFile ? 1 : 0;
  return e;  // BlockFileIndex, ChunkIndex, TotalChunks 0; ChunkGroupId present and empty
}

// Room for everything that will be appended, so the buffer is never moved while it grows (a move would hold two
// copies at once). Pages never written are not committed, so the per-file margin costs address space only.
void reserveStoredData(SpillBuffer& stored, const std::vector<PreStat>& pre, bool perFile) {
  uint64_t total = 0;
  for (const PreStat& p : pre) {
    total += p.size;
    if (perFile) total += p.size / 128 + 128;  // a frame's worst-case growth over its input
  }
  try {
    stored.Reserve(total);
  } catch (const std::bad_alloc&) {
    // Grow as needed instead.
  }
}

// How a streamed file ended: a result for the consumer, or a failure of the stored data itself (fatal).
struct Streamed {
  FileResult result;
  std::optional<Error> storeFailure;
};

// Reads a large file in pieces straight into `store`, with its CRC-32 on the way and, per file, one frame with the
// file's size pledged up front. A file whose size changes while it is read is read again from its start (the bytes
// already stored for it are dropped), a few times at most.
Streamed streamFile(const std::string& path, ZstdStreamEncoder* encoder, SpillBuffer& store, Bytes& buffer) {
  Streamed out;
  FileResult& r = out.result;
  uint64_t size = 0;
  auto file = fs::OpenRegular(path, size);
  if (!file) {
    r.readFailure = file.error();
    return out;
  }
  const uint64_t start = store.size();
  const ByteSink toStore = [&](ByteSpan piece) -> Status {
    if (auto s = store.Append(piece); !s) {
      out.storeFailure = s.error();
      return s;
    }
    return Ok();
  };
  auto dropStored = [&] {
    if (auto s = store.Truncate(start); !s && !out.storeFailure) out.storeFailure = s.error();
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (encoder) encoder->Begin(size);
    uint32_t crc = 0;
    uint64_t got = 0;
    bool changed = false;
    while (got < size) {
      const size_t want = size_t(std::min<uint64_t>(buffer.size(), size - got));
      auto n = file->ReadAt(got, MutableByteSpan(buffer.data(), want));
      if (!n) {
        dropStored();
        r.readFailure = n.error();
        return out;
      }
      if (*n == 0) {
        changed = true;  // it shrank
        break;
      }
      ByteSpan piece(buffer.data(), *n);
      crc = Crc32Update(crc, piece);
      Status s = encoder ? encoder->Update(piece, toStore) : toStore(piece);
      if (!s) {
        if (!out.storeFailure) out.storeFailure = s.error();
        return out;
      }
      got += *n;
    }
    if (!changed) {
      uint8_t probe;
      auto n = file->ReadAt(got, MutableByteSpan(&probe, 1));
      changed = n && *n > 0;  // it grew
    }
    if (!changed) {
      if (encoder)
        if (auto s = encoder->Finish(toStore); !s) {
          if (!out.storeFailure) out.storeFailure = s.error();
          return out;
        }
      auto info = fs::Stat(path);
      if (!info) {
        dropStored();
        r.readFailure = info.error();
        return out;
      }
      r.info = *info;
      r.uncompressedSize = size;
      r.checksum = crc;
      r.storedSize = store.size() - start;
      return out;
    }
    dropStored();
    if (out.storeFailure) return out;
    auto now = file->Size();
    if (!now) {
      r.readFailure = now.error();
      return out;
    }
    size = *now;
  }
  r.readFailure = Error("read " + path + ": file changed size while being read");
  return out;
}

}  // namespace

Result<CollectedFiles> collectFiles(const std::vector<FileToProcess>& files, const Config& config, std::ostream& out,
                                    const std::string& outputFilePath, CollectLimits limits) {
  const bool perFile = !config.GlobalCompression;
  out << "Collecting files and preparing data...\n" << std::flush;
  CollectedFiles result{{}, SpillBuffer(fs::Dir(outputFilePath), outputFilePath)};
  try {
    std::vector<PreStat> pre;
    pre.reserve(files.size());
    for (const auto& f : files) pre.push_back(preStat(f.FullPath));
    reserveStoredData(result.storedData, pre, perFile);
    result.fileIndex.reserve(files.size());

    // The consumer's own means for the files it streams, made when the first one comes.
    std::optional<ZstdStreamEncoder> streamEncoder;
    Bytes streamBuffer;

    Pipeline pipeline(files, pre, config, limits);
    for (size_t i = 0; i < files.size(); ++i) {
      out << "Adding: " << files[i].RelativePath << "\n" << std::flush;
      FileResult r = pipeline.take(i);
      if (r.streamHere) {
        if (streamBuffer.empty()) {
          ReserveLargeBuffer(streamBuffer, kStreamPiece);
          streamBuffer.resize(kStreamPiece);
        }
        if (perFile && !streamEncoder) streamEncoder.emplace(config.CompressionLevel);
        Streamed st = streamFile(files[i].FullPath, perFile ? &*streamEncoder : nullptr, result.storedData,
                                 streamBuffer);
        if (st.storeFailure) return Fail(*st.storeFailure);
        r = std::move(st.result);
        if (!r.readFailure) {
          result.fileIndex.push_back(makeEntry(files[i], r, result.storedData.size() - r.storedSize, perFile));
          continue;
        }
      }
      if (r.outOfMemory) return Fail("out of memory while reading " + files[i].FullPath);
      if (r.readFailure) {
        out << "Warning: Failed to read file " << files[i].FullPath << ": " << r.readFailure->message() << "\n"
            << std::flush;
        continue;
      }
      uint64_t offset = result.storedData.size();
      if (auto s = result.storedData.Append(r.stored); !s) return Fail(s.error());
      r.storedSize = r.stored.size();
      result.fileIndex.push_back(makeEntry(files[i], r, offset, perFile));
      pipeline.recycle(std::move(r.stored));
    }
  } catch (const std::bad_alloc&) {
    return Fail("out of memory while collecting files");
  } catch (const std::system_error& e) {
    return Fail(std::string("can't start worker threads: ") + e.what());
  }
  return result;
}

}  // namespace qarc
