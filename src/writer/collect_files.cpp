#include "writer/collect_files.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/buffer_pool.h"
#include "base/fs.h"
#include "base/fs_meta.h"
#include "base/memory.h"
#include "base/ordered_pipeline.h"
#include "base/workers.h"
#include "base/quote.h"
#include "format/crc32.h"
#include "format/entry_kind.h"
#include "format/header.h"
#include "format/utf8.h"
#include "protect/zstd_profile.h"
#include "protect/zstd_stream.h"
#include "writer/frames_ahead.h"

namespace qarc {
namespace {


// What a status read (following links) said about a gathered path before anything is opened.
// Kept: a link, directory or hard link that --preserve stores as such (its walked status serves).
enum class Kind : uint8_t { Unknown, Regular, Directory, Other, Kept };

struct PreStat {
  Kind kind = Kind::Unknown;
  bool streamed = false;  // read in pieces by the consumer, not by a worker
  uint64_t size = 0;
  // The bytes a worker holds for this file.
  uint64_t held() const { return streamed ? 0 : size; }
};
static_assert(sizeof(PreStat) <= 16);

constexpr size_t kStreamPiece = size_t(4) << 20;

// Files above this size are not read whole: the consumer streams them into the stored data.
uint64_t streamThreshold(uint64_t spillThreshold) { return std::min<uint64_t>(spillThreshold / 2, uint64_t(32) << 20); }

// The walk's status of a regular file that is not a link serves; anything else is looked up. Regular files above
// `streamAbove` bytes are streamed.
PreStat preStat(const FileToProcess& file, uint64_t streamAbove) {
  if (file.kind != GatheredKind::File && file.walked) return {Kind::Kept};
  auto info = file.walked && file.walked->type == fs::FileType::Regular ? Result<fs::FileInfo>(*file.walked)
                                                                         : fs::Stat(std::string(file.FullPath()));
  if (!info) return {};
  switch (info->type) {
    case fs::FileType::Regular: return {Kind::Regular, info->size > streamAbove, info->size};
    case fs::FileType::Directory: return {Kind::Directory};
    default: return {Kind::Other};
  }
}

// A link whose target does not exist is a kind the format can't hold, not an unreadable file.
bool isDanglingLink(const std::string& path, const Error& e) {
  if (e.kind() != ErrorKind::NotFound) return false;
  auto info = fs::Lstat(path);
  return info && info->type == fs::FileType::Symlink;
}

// What a file's index entry records of its contents, besides where its stored bytes are.
struct FileFacts {
  uint64_t uncompressedSize = 0;
  uint32_t checksum = 0;
  fs::FileInfo info;
  // --preserve only:
  std::string link;  // a symbolic link's target
  fs::Xattrs xattrs;
  bool sparse = false;
};

// What --preserve reads of an entry besides its contents. A failure to read its extended attributes is its read
// failure, as for its contents.
Status readPreserved(const std::string& path, FileFacts& facts) {
  auto xattrs = fs::ReadXattrs(path);
  if (!xattrs) return Fail(xattrs.error());
  facts.xattrs = std::move(*xattrs);
  facts.sparse = facts.info.type == fs::FileType::Regular && facts.info.allocated < facts.info.size &&
                 fs::HasHoles(path, facts.info.size);
  return Ok();
}

// The outcomes of a file, as a worker or the consumer's streaming leaves them.
struct ReadFailure {  // reported as a warning; the file gets no entry
  Error error;
  bool counts = true;  // false for kinds the format can't hold: they change no exit status
};
struct NoMemory {};  // ends the run
struct StreamHere {};   // too large to be read whole: left to the consumer
struct Read {           // read whole by a worker; the first `length` bytes of `stored` are to be appended
  Bytes stored;         // keeps its size when it goes back to the pool, so that it is not cleared again
  size_t length = 0;
  FileFacts facts;
};
struct Streamed {  // streamed by the consumer; its last `storedSize` bytes of the stored data are this file's
  uint64_t storedSize = 0;
  FileFacts facts;
};
using WorkerResult = std::variant<ReadFailure, NoMemory, StreamHere, Read>;
using StreamResult = std::variant<ReadFailure, Streamed>;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;  // clang does not deduce aggregates' arguments yet

// Reads, checksums and (per-file mode) compresses the files that are not streamed, one after another on one worker
// thread, keeping its encoder and read buffer from file to file. Only regular files, reached directly or through
// links, are opened: FIFOs, devices, sockets and directories are refused by their status, so nothing blocks.
class FileWorker {
 public:
  FileWorker(const std::vector<FileToProcess>& files, const std::vector<PreStat>& pre, BufferPool& pool,
             std::optional<int64_t> perFileLevel, int frameWorkers, bool preserve)
      : files_(files), pre_(pre), pool_(pool), preserve_(preserve) {
    if (perFileLevel) encoder_.emplace(*perFileLevel, frameWorkers);
  }

  WorkerResult operator()(size_t i) {
    // The index holds UTF-8 text: a name that is not UTF-8 is never stored, and the file is not opened.
    if (!IsValidUtf8(AsBytes(files_[i].RelativePath())))
      return ReadFailure{Error("file name is not valid UTF-8"), true};
    if (pre_[i].streamed) return StreamHere{};
    // The consumer names the file in the error; the worker only tells that memory ran out.
    auto r = GuardAllocation([&]() -> Result<WorkerResult> {
      WorkerResult got = pre_[i].kind == Kind::Kept ? processKept(files_[i])
                                                    : process(std::string(files_[i].FullPath()), pre_[i]);
      if (Read* read = std::get_if<Read>(&got); read && preserve_)
        if (auto s = readPreserved(std::string(files_[i].FullPath()), read->facts); !s)
          return ReadFailure{s.error(), true};
      return got;
    });
    return r ? std::move(*r) : WorkerResult(NoMemory{});
  }

 private:
  // A worker keeps a read buffer that a file up to this size grew; a larger one is given back. With two workers a
  // CPU, 32 MiB kept a worker took create of 1.2 GB of binaries on two CPUs to 295-321 MiB; 8 MiB, 249-271 MiB.
  static constexpr size_t kMaxKeptReadBuffer = 8u << 20;

  WorkerResult process(const std::string& path, const PreStat& pre) {
    if (pre.kind == Kind::Directory) return ReadFailure{Error("read " + fs::Shown(path) + ": is a directory"), false};
    if (pre.kind == Kind::Other) return ReadFailure{Error("read " + fs::Shown(path) + ": not a regular file"), false};
    // Kind::Unknown (the status read failed) falls through: the open reports the cause.
    if (readBuffer_.capacity() == 0) readBuffer_ = pool_.get();
    ReserveLarge(readBuffer_, size_t(pre.size) + 1);
    fs::FileInfo info;
    auto n = fs::ReadFileInto(path, readBuffer_, &info);
    if (!n) return ReadFailure{n.error(), !isDanglingLink(path, n.error())};
    Read r;
    r.facts.info = info;
    store(ByteSpan(readBuffer_.data(), *n), r);
    return r;
  }

  // A link, directory or hard link kept as such: a link's stored content is its target; the others store nothing
  // (a hard link's range is its first entry's, filled in by the consumer).
  WorkerResult processKept(const FileToProcess& file) {
    Read r;
    r.facts.info = *file.walked;
    switch (file.kind) {
      case GatheredKind::Symlink: {
        auto target = fs::ReadLink(std::string(file.FullPath()));
        if (!target) return ReadFailure{target.error(), true};
        r.facts.link = std::move(*target);
        store(AsBytes(r.facts.link), r);
        return r;
      }
      case GatheredKind::Directory:
        r.facts.checksum = kDirectoryChecksum;
        return r;
      default:
        r.facts.uncompressedSize = file.walked->size;
        return r;
    }
  }

  // Sets the facts of `content` and its stored bytes (compressed per file, or the raw contents).
  void store(ByteSpan content, Read& r) {
    r.facts.uncompressedSize = content.size();
    r.facts.checksum = Crc32Compute(content);
    if (encoder_) {
      r.stored = pool_.get();
      const size_t bound = size_t(ZstdCompressBound(content.size()));
      if (r.stored.size() < bound) {
        ReserveLarge(r.stored, bound);
        r.stored.resize(bound);
      }
      r.length = encoder_->CompressInto(content, MutableByteSpan(r.stored.data(), bound));
    } else if (content.data() == readBuffer_.data()) {
      // The raw contents are the stored bytes: hand the read buffer over instead of copying it.
      r.stored = std::move(readBuffer_);
      r.length = content.size();
      readBuffer_ = Bytes();
    } else {
      r.stored.assign(content.begin(), content.end());
      r.length = content.size();
    }
    if (readBuffer_.capacity() > kMaxKeptReadBuffer) readBuffer_ = Bytes();
  }

  const std::vector<FileToProcess>& files_;
  const std::vector<PreStat>& pre_;
  BufferPool& pool_;
  std::optional<ZstdEncoder> encoder_;  // per-file mode only
  Bytes readBuffer_;                    // reused while it stays small
  const bool preserve_;
};

// The file's relative path goes into the entry and is freed in `file`.
FileEntry makeEntry(FileToProcess& file, const FileFacts& facts, uint64_t dataOffset, uint64_t dataSize,
                    bool perFile, const RandomSource& random) {
  FileEntry e;
  e.Path = file.RelativePath();  // "/"-separated already, as stored paths must be
  e.Type = "file";
  auto uuid = random.NewUUIDv4();
  e.UUID.assign(uuid.begin(), uuid.end());
  e.CreationTime = UnixTicksToNetTicks(facts.info.mtimeSec);
  e.ModificationTime = e.CreationTime;
  e.Permissions = uint16_t(facts.info.mode & 0777);
  e.Status = 0;
  e.OriginalFilename = fs::Base(file.FullPath());
  e.UncompressedSize = facts.uncompressedSize;
  e.Checksum = facts.checksum;
  e.DataOffset = dataOffset;
  e.DataSize = dataSize;
  e.Compression = perFile ? 1 : 0;
  return e;  // BlockFileIndex, ChunkIndex, TotalChunks 0; ChunkGroupId present and empty
}

// The names of owners and groups, looked up once per id.
class OwnerNames {
 public:
  const std::string& user(uint32_t uid) { return lookUp(users_, uid, fs::UserName); }
  const std::string& group(uint32_t gid) { return lookUp(groups_, gid, fs::GroupName); }

 private:
  template <typename F>
  static const std::string& lookUp(std::unordered_map<uint32_t, std::string>& known, uint32_t id, F name) {
    auto it = known.find(id);
    if (it == known.end()) it = known.emplace(id, name(id)).first;
    return it->second;
  }
  std::unordered_map<uint32_t, std::string> users_, groups_;
};

// What --preserve adds to an entry: its kind, its whole mode, its time to 100 ns and its extras.
void addPreserved(FileEntry& e, GatheredKind kind, FileFacts& facts, std::string_view firstPath, OwnerNames& names) {
  const fs::FileInfo& info = facts.info;
  uint16_t type = kModeRegular;
  switch (kind) {
    case GatheredKind::File: e.Type = kTypeFile; break;
    case GatheredKind::Symlink: e.Type = kTypeSymlink, type = kModeSymlink; break;
    case GatheredKind::Directory:
      e.Type = kTypeDirectory, type = kModeDirectory;
      e.Compression = 0;  // no frame: a reader taking the record for a file fails it on the checksum alone
      break;
    case GatheredKind::HardLink: e.Type = kTypeHardLink; break;
  }
  e.Permissions = uint16_t(type | (info.mode & 07777));
  e.CreationTime = UnixTicksToNetTicks(info.mtimeSec) + int64_t(info.mtimeNsec / 100);
  e.ModificationTime = e.CreationTime;
  EntryExtras& x = e.Extras.make();
  x.link = kind == GatheredKind::HardLink ? firstPath : std::move(facts.link);
  if (fs::KeepsLinksAndOwners()) {
    x.uid = info.uid;
    x.gid = info.gid;
    x.user = names.user(info.uid);
    x.group = names.group(info.gid);
  }
  x.xattrs = std::move(facts.xattrs);
  x.sparse = facts.sparse;
  x.hidden = info.hidden;
}

// Room for everything that will be appended, so the buffer is never moved while it grows (a move would hold two
// copies at once). Pages never written are not committed, so the per-file margin costs address space only.
// Files whose bytes pass the spill threshold are stored in the scratch file from the first byte (a million small
// files held 64 MiB of them in memory at the create's peak, beside the walk's list); otherwise memory is reserved.
void reserveStoredData(SpillBuffer& stored, const std::vector<PreStat>& pre, bool perFile, uint64_t threshold) {
  uint64_t plain = 0, total = 0;
  for (const PreStat& p : pre) {
    plain += p.size;
    total += perFile ? ZstdCompressBound(p.size) : p.size;  // per file: a frame's worst case
  }
  if (plain > threshold) return stored.SpillAtOnce();
  stored.Reserve(total);  // a hint: the buffer grows as needed when that much can't be had
}

// The consumer's streaming of large files straight into the stored data (or the global block's frames), with the
// means it keeps from file to file (made when the first such file comes).
class FileStreamer {
 public:
  FileStreamer(SpillBuffer& store, FramesAhead* frames, std::optional<int64_t> perFileLevel, int frameWorkers,
               ProgressMeter* progress)
      : store_(store), frames_(frames), level_(perFileLevel), frameWorkers_(frameWorkers), progress_(progress) {}

  // The bytes of the file being streamed that the progress meter was given (at most its size when it was listed).
  uint64_t counted() const { return counted_; }

  // Reads the file at `path` in pieces into the stored data, with its CRC-32 on the way and, per file, one frame
  // with the file's size pledged up front. A file whose size changes while it is read is read again from its start
  // (the bytes already stored for it are dropped), three times at most. The file's own failures are its outcome;
  // the error is a failure of the stored data, which ends the run.
  Result<StreamResult> stream(const std::string& path, uint64_t listedSize) {
    counted_ = 0;
    listedSize_ = listedSize;
    if (buffer_.empty()) {
      ReserveLargeBuffer(buffer_, kStreamPiece);
      buffer_.resize(kStreamPiece);
    }
    if (level_ && !encoder_) encoder_.emplace(*level_, frameWorkers_);
    uint64_t size = 0;
    auto file = fs::OpenRegular(path, size);
    if (!file) return ReadFailure{file.error(), true};
    const uint64_t start = storedSize();
    if (frames_) frames_->Mark();
    struct Unmark {
      FramesAhead* frames;
      ~Unmark() {
        if (frames) frames->DropMark();
      }
    } unmark{frames_};
    auto dropStored = [&] { return frames_ ? frames_->TruncateToMark() : store_.Truncate(start); };
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto pass = readWhole(*file, size);
      if (!pass) return Forward(pass);
      if (auto* failure = std::get_if<ReadFailure>(&*pass)) {
        if (auto s = dropStored(); !s) return Forward(s);
        return *failure;
      }
      if (auto* complete = std::get_if<Complete>(&*pass)) {
        auto info = fs::Stat(path);
        if (!info) {
          if (auto s = dropStored(); !s) return Forward(s);
          return ReadFailure{info.error(), true};
        }
        return Streamed{storedSize() - start, {size, complete->checksum, *info, {}, {}, false}};
      }
      if (auto s = dropStored(); !s) return Forward(s);
      auto now = file->Size();
      if (!now) return ReadFailure{now.error(), true};
      size = *now;
    }
    return ReadFailure{Error("read " + fs::Shown(path) + ": file changed size while being read"), true};
  }

 private:
  struct Complete {  // the frame (or the raw bytes) is whole in the store
    uint32_t checksum;
  };
  struct SizeChanged {};
  // How one pass over a file of `size` bytes ended; the error is a failure of the store.
  using Pass = std::variant<Complete, SizeChanged, ReadFailure>;

  uint64_t storedSize() const { return frames_ ? frames_->size() : store_.size(); }

  Result<Pass> readWhole(fs::File& file, uint64_t size) {
    const ByteSink toStore = [&](ByteSpan piece) { return frames_ ? frames_->Append(piece) : store_.Append(piece); };
    if (encoder_)
      if (auto s = encoder_->Begin(size); !s) return Forward(s);
    uint32_t crc = 0;
    uint64_t got = 0;
    while (got < size) {
      const size_t want = size_t(std::min<uint64_t>(buffer_.size(), size - got));
      auto n = file.ReadAt(got, MutableByteSpan(buffer_.data(), want));
      if (!n) return ReadFailure{n.error(), true};
      if (*n == 0) return SizeChanged{};  // it shrank
      ByteSpan piece(buffer_.data(), *n);
      crc = Crc32Update(crc, piece);
      if (Status s = encoder_ ? encoder_->Update(piece, toStore) : toStore(piece); !s) return Forward(s);
      got += *n;
      count(*n);
    }
    uint8_t probe;
    if (auto n = file.ReadAt(got, MutableByteSpan(&probe, 1)); n && *n > 0) return SizeChanged{};  // it grew
    if (encoder_)
      if (auto s = encoder_->Finish(toStore); !s) return Forward(s);
    return Complete{crc};
  }

  // Bytes read, as progress: a pass read again (the file changed size) is not counted twice.
  void count(uint64_t n) {
    if (!progress_ || counted_ >= listedSize_) return;
    const uint64_t add = std::min(n, listedSize_ - counted_);
    counted_ += add;
    progress_->Advance(add);
  }

  SpillBuffer& store_;
  FramesAhead* const frames_;  // the global block compressed as it comes (then the store is not used), or null
  const std::optional<int64_t> level_;
  const int frameWorkers_;
  ProgressMeter* const progress_;
  std::optional<ZstdStreamEncoder> encoder_;
  Bytes buffer_;
  uint64_t counted_ = 0;
  uint64_t listedSize_ = 0;
};

// Takes the files' outcomes in order: warnings, entries (with their UUID draws) and stored bytes.
class Collector {
 public:
  Collector(std::vector<FileToProcess>& files, const std::vector<PreStat>& pre, CollectedFiles& result,
            BufferPool& pool, std::optional<int64_t> perFileLevel, const Environment& env, std::ostream& out,
            ProgressMeter* progress, bool preserve, FramesAhead* frames)
      : files_(files), pre_(pre), result_(result), pool_(pool), perFile_(perFileLevel.has_value()),
        random_(env.random), streamer_(result.storedData, frames, perFileLevel, env.frameWorkers, progress), out_(out),
        progress_(progress), preserve_(preserve), frames_(frames) {
    if (preserve)
      for (const FileToProcess& f : files)
        if (f.kind == GatheredKind::HardLink) linkTargets_.emplace(f.linkOf, std::nullopt);
  }

  // The file's outcome; the progress meter then has the whole of its listed size (streamed bytes were counted as
  // they were read). The file's paths are given up then (the workers are past it): a walk of millions of files
  // holds hundreds of megabytes in them.
  Status operator()(size_t i, WorkerResult r) {
    Status s = consume(i, r);
    files_[i].ReleasePaths();
    const bool streamed = std::holds_alternative<StreamHere>(r);
    if (const uint64_t counted = streamed ? streamer_.counted() : 0; progress_ && pre_[i].size > counted)
      progress_->Advance(pre_[i].size - counted);
    return s;
  }

 private:
  Status consume(size_t i, WorkerResult& r) {
    const FileToProcess& file = files_[i];
    return std::visit(
        Overloaded{
            [&](ReadFailure& f) { return warn(file, f); },
            [&](NoMemory&) -> Status {
              return Fail(OutOfMemory("out of memory while reading " + fs::Shown(std::string(file.FullPath()))));
            },
            [&](StreamHere&) -> Status { return streamHere(i, pre_[i].size); },
            [&](Read& read) -> Status {
              // A hard link whose first entry could not be stored is stored as a file of its own.
              if (file.kind == GatheredKind::HardLink && !linkTargets_.at(file.linkOf))
                return streamHere(i, read.facts.info.size, GatheredKind::File);
              if (auto s = appendStored(ByteSpan(read.stored.data(), read.length)); !s) return Forward(s);
              addEntry(i, read.facts, read.length);
              pool_.put(std::move(read.stored));
              return Ok();
            }},
        r);
  }

  Status streamHere(size_t i, uint64_t size, std::optional<GatheredKind> kind = std::nullopt) {
    const FileToProcess& file = files_[i];
    auto streamed = streamer_.stream(std::string(file.FullPath()), size);
    if (!streamed) return Forward(streamed);
    return std::visit(Overloaded{[&](ReadFailure& f) { return warn(file, f); },
                                 [&](Streamed& s) -> Status {
                                   if (preserve_)
                                     if (auto st = readPreserved(std::string(file.FullPath()), s.facts); !st)
                                       return warn(file, ReadFailure{st.error(), true});
                                   addEntry(i, s.facts, s.storedSize, kind);
                                   return Ok();
                                 }},
                      *streamed);
  }

  uint64_t storedSize_() const { return frames_ ? frames_->size() : result_.storedData.size(); }
  Status appendStored(ByteSpan bytes) { return frames_ ? frames_->Append(bytes) : result_.storedData.Append(bytes); }

  Status warn(const FileToProcess& file, const ReadFailure& failure) {
    out_ << "Warning: Failed to read file " << PrintableOrQuoted(fs::Shown(std::string(file.FullPath()))) << ": "
         << failure.error.message() << "\n" << std::flush;
    if (failure.counts) ++result_.unreadable;
    return Ok();
  }

  // The file's stored bytes are the last `storedSize` appended. A hard link's are its first entry's.
  void addEntry(size_t i, FileFacts& facts, uint64_t storedSize, std::optional<GatheredKind> kind = std::nullopt) {
    FileToProcess& file = files_[i];
    const uint64_t offset = storedSize_() - storedSize;
    FileEntry e = makeEntry(file, facts, offset, storedSize, perFile_, random_);
    if (preserve_) {
      const GatheredKind k = kind.value_or(file.kind);
      const FileEntry* first = k == GatheredKind::HardLink ? &*linkTargets_.at(file.linkOf) : nullptr;
      if (first) {
        e.UncompressedSize = first->UncompressedSize;
        e.Checksum = first->Checksum;
        e.DataOffset = first->DataOffset;
        e.DataSize = first->DataSize;
      }
      addPreserved(e, k, facts, first ? first->Path.view() : std::string_view(), names_);
      if (auto target = linkTargets_.find(i); target != linkTargets_.end()) target->second = e;
    }
    result_.fileIndex.Append(e);
  }

  std::vector<FileToProcess>& files_;
  const std::vector<PreStat>& pre_;
  CollectedFiles& result_;
  BufferPool& pool_;
  const bool perFile_;
  const RandomSource& random_;  // drawn in the files' order, on the consuming thread
  FileStreamer streamer_;
  std::ostream& out_;
  ProgressMeter* const progress_;
  const bool preserve_;
  // --preserve: the entries later hard links refer to, by gathered file (none while it has none)
  std::unordered_map<size_t, std::optional<FileEntry>> linkTargets_;
  OwnerNames names_;
  FramesAhead* const frames_;  // the global block compressed as it comes, or null
};

// What workers may hold ahead of the consumer, and what the buffer pool keeps idle. A global block compressed while
// collecting holds a frame being filled ahead of its compression already, so the workers need little more to keep
// it fed: 1.2 GB of binaries with -gc on two CPUs peaked at 295 MiB with 32 MiB (and 32 MiB idle), 164 MiB with 8,
// as fast.
constexpr uint64_t kBytesAhead = uint64_t(32) << 20;
constexpr uint64_t kBytesAheadOfFrames = uint64_t(8) << 20;

PipelineLimits pipelineLimits(const CollectLimits& limits, bool framesAhead) {
  // Twice the CPUs the process may use: readers wait on the disk, and on a busy machine a share of the CPUs goes
  // by threads (two CPUs with two busy loops beside, text tree: 1.09x the time of tar | zstd against 1.46-1.58x with
  // one thread per CPU; quiet 0.97x against 0.87x).
  const unsigned workers =
      limits.threads != 0 ? limits.threads : std::clamp(2 * UsableThreads(), 1u, 64u);
  // Small files go to a worker in runs of up to 64 or 1 MiB, so both workers stay busy with few hand-offs; the
  // window leaves room for a run per worker and one more.
  constexpr size_t kBatchFiles = 64;
  return {.workers = workers,
          .maxItemsAhead = limits.maxFilesAhead != 0 ? limits.maxFilesAhead : 3 * kBatchFiles * size_t(workers),
          .maxCostAhead = limits.maxBytesAhead.value_or(framesAhead ? kBytesAheadOfFrames : kBytesAhead),
          .maxBatchItems = limits.maxFilesAhead != 0 ? 1 : kBatchFiles,
          .maxBatchCost = uint64_t(1) << 20};
}

}  // namespace

Result<CollectedFiles> collectFiles(std::vector<FileToProcess> files, const Config& config,
                                    const Environment& env, std::ostream& out, const std::string& outputFilePath,
                                    CollectLimits limits, CollectReport report, bool preserve,
                                    uint64_t globalFrameSize) {
  const bool perFile = !config.GlobalCompression;
  const std::optional<int64_t> perFileLevel =
      perFile ? std::optional<int64_t>(config.CompressionLevel) : std::nullopt;
  out << "Collecting files and preparing data...\n" << std::flush;
  CollectedFiles result{{}, SpillBuffer(fs::Dir(outputFilePath), outputFilePath, env.spillThreshold), {}, 0};
  // Threads that can't be started are told by the pipeline.
  auto collected = GuardAllocation([&]() -> Status {
    std::vector<PreStat> pre;
    pre.reserve(files.size());
    const uint64_t streamAbove = streamThreshold(env.spillThreshold);
    for (const auto& f : files) pre.push_back(preStat(f, streamAbove));
    const bool framesAhead = !perFile && globalFrameSize > 0;
    if (!framesAhead) reserveStoredData(result.storedData, pre, perFile, env.spillThreshold);
    uint64_t totalPlain = 0;
    for (const PreStat& p : pre) totalPlain += p.size;
    if (report.progress) report.progress->Begin(totalPlain);

    const PipelineLimits pipeline = pipelineLimits(limits, framesAhead);
    BufferPool pool(2 * size_t(pipeline.workers) + 2, framesAhead ? kBytesAheadOfFrames : BufferPool::kMaxIdleBytes);
    std::optional<FramesAhead> frames;
    if (framesAhead)
      frames.emplace(config.CompressionLevel, globalFrameSize, env.frameWorkers, outputFilePath, env.spillThreshold,
                     totalPlain);
    Status s = RunOrderedPipeline(
        files.size(), pipeline,
        [&] { return FileWorker(files, pre, pool, perFileLevel, env.frameWorkers, preserve); },
        [&](size_t i) { return pre[i].held(); },
        Collector(files, pre, result, pool, perFileLevel, env, out, report.progress, preserve,
                  frames ? &*frames : nullptr),
        [&](size_t i) {
          if (!report.quiet) out << "Adding: " << PrintableOrQuoted(files[i].RelativePath()) << "\n" << std::flush;
        });
    if (!s || !frames) return s;
    auto made = frames->Finish();
    if (!made) return Forward(made);
    result.frames.emplace(std::move(*made));
    return Ok();
  }, "out of memory while collecting files");
  if (!collected) return Forward(collected);
  return result;
}

}  // namespace qarc
