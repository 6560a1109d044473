// ExtractArchive: group the index entries by file, rebuild each file from its chunks, verify and write it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <optional>
#include <string>
#include <tuple>

#include "base/fs.h"
#include "base/memory.h"
#include "base/ordered_pipeline.h"
#include "base/quote.h"
#include "base/spill.h"
#include "format/crc32.h"
#include "protect/zstd_decoder.h"
#include "reader/block_source.h"
#include "reader/data_block_repair.h"
#include "reader/dest_path.h"
#include "reader/extract.h"
#include "reader/file_groups.h"
#include "reader/index_reader.h"
#include "reader/selection.h"

namespace qarc {
namespace {

constexpr uint32_t kDefaultFileMode = 0644;
constexpr uint32_t kDirMode = 0755;
// Files that decompress to more than this are written in pieces.
constexpr uint64_t kWholeFileLimit = uint64_t(4) << 20;

// Every output line is flushed at once, so progress shows as it happens and interleaves correctly with stderr.
void printLine(std::ostream& out, const std::string& line) {
  out << line;
  out.flush();
}

// Chunk ranges that share bytes: a hostile index could otherwise restore one stored range into any number of
// files, or into one file any number of times. Each group whose ranges overlap another's or its own fails with the
// error kept for it here; zero-length chunks share nothing.
std::vector<std::optional<Error>> overlappingRanges(const std::vector<ChunkGroup>& groups, bool split) {
  struct Range {
    uint32_t block;
    uint64_t begin, end;
    size_t group;
  };
  std::vector<Range> ranges;
  for (size_t g = 0; g < groups.size(); ++g)
    for (const FileEntry* chunk : groups[g])
      if (chunk->DataSize > 0)
        ranges.push_back({split ? chunk->BlockFileIndex : 0, chunk->DataOffset,
                          chunk->DataOffset + std::min(chunk->DataSize, UINT64_MAX - chunk->DataOffset), g});
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return std::tie(a.block, a.begin) < std::tie(b.block, b.begin); });
  // Sweeping in order of start, a range overlapping an earlier one overlaps the one reaching furthest; that one is
  // failed with it, which reaches every range that overlaps any other.
  std::vector<uint8_t> kind(groups.size(), 0);  // 1: within the file, 2: with another file
  size_t furthest = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i == 0 || ranges[i].block != ranges[furthest].block) {
      furthest = i;
      continue;
    }
    if (ranges[i].begin < ranges[furthest].end) {
      const size_t a = ranges[i].group, b = ranges[furthest].group;
      const uint8_t k = a == b ? 1 : 2;
      kind[a] = std::max(kind[a], k);
      kind[b] = std::max(kind[b], k);
    }
    if (ranges[i].end > ranges[furthest].end) furthest = i;
  }
  std::vector<std::optional<Error>> failed(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    if (kind[g] == 1) failed[g] = Error("chunk ranges of the file overlap each other");
    if (kind[g] == 2) failed[g] = Error("chunk range overlaps another file's data");
  }
  return failed;
}

// The file's stored bytes: its chunks, each loaded and bounded in order (the first failure is the file's).
struct StoredChunks {
  std::vector<ChunkRef> refs;
  uint64_t size = 0;
};

Result<StoredChunks> locateChunks(const ChunkGroup& chunks, BlockSource& blocks) {
  StoredChunks stored;
  for (const FileEntry* chunk : chunks) {
    auto ref = blocks.Chunk(*chunk);
    if (!ref) return Fail(ref.error());
    if (ref->size == 0) continue;
    if (ref->size > UINT64_MAX - stored.size) return Fail(OutOfMemory());
    stored.size += ref->size;
    stored.refs.push_back(std::move(*ref));
  }
  return stored;
}

// The stored bytes joined in memory (a lone in-memory chunk is used in place). `joined` only grows: a buffer
// reused across files is filled once, not per file.
Result<ByteSpan> joinChunks(const StoredChunks& stored, const BlockSource& blocks, OpenBlockFile& open,
                            Bytes& joined) {
  if (stored.refs.size() == 1 && stored.refs[0].block->inMemory) {
    const ChunkRef& ref = stored.refs[0];
    return ByteSpan(ref.block->memory).subspan(size_t(ref.offset), size_t(ref.size));
  }
  if (joined.size() < stored.size) {
    joined.clear();  // no copy of the previous contents on growth
    if (auto s = TryResize(joined, stored.size); !s) return Fail(s.error());
  }
  uint64_t at = 0;
  for (const ChunkRef& ref : stored.refs) {
    if (auto s = blocks.Read(ref, 0, MutableByteSpan(joined.data() + at, size_t(ref.size)), open); !s)
      return Fail(s.error());
    at += ref.size;
  }
  return ByteSpan(joined.data(), size_t(stored.size));
}

// Reads the stored bytes in order, piece by piece, from wherever the chunks lie.
ByteReader chunkReader(const StoredChunks& stored, const BlockSource& blocks, OpenBlockFile& open, size_t& index,
                       uint64_t& at) {
  return [&stored, &blocks, &open, &index, &at](MutableByteSpan out) -> Result<size_t> {
    while (index < stored.refs.size() && at == stored.refs[index].size) {
      ++index;
      at = 0;
    }
    if (index == stored.refs.size()) return size_t(0);
    const ChunkRef& ref = stored.refs[index];
    const size_t n = size_t(std::min<uint64_t>(out.size(), ref.size - at));
    if (auto s = blocks.Read(ref, at, out.first(n), open); !s) return Fail(s.error());
    at += n;
    return n;
  };
}

// Where a file goes: `name` in the open directory `dir`, shown as `path` (the destination joined with the entry).
struct Target {
  const fs::DirHandle* dir = nullptr;
  std::string name;
  std::string path;
};

// The stored modification time a finished file is given (none: it keeps the time of writing), and the failure to
// give it, which is the file's warning, not its error.
std::optional<Error> timeFailureForTesting;

struct FileTime {
  std::optional<int64_t> seconds;
  std::optional<Error> failure;

  void ApplyTo(fs::File& file) {
    if (!seconds) return;
    if (timeFailureForTesting) failure = timeFailureForTesting;
    else if (auto s = file.SetModificationTime(*seconds); !s) failure = s.error();
  }
};

// A new file is created in place, exclusively (a link that appears meanwhile is never followed); a write that fails
// removes it. When something already stands at the target, the data goes to a temporary file in the same directory
// renamed over it: a symbolic link is replaced, never followed; an existing regular file keeps its permission bits.
// A new file gets `perm` under the umask. Either way the file gets `time` once its contents are written.
Status writeFile(const Target& target, ByteSpan data, uint32_t perm, FileTime& time) {
  const fs::DirHandle& dir = *target.dir;
  auto created = dir.CreateNew(target.name, perm, target.path);
  if (created) {
    Status written = created->WriteAll(data);
    if (!written) {
      *created = fs::File();
      dir.Remove(target.name);
      return written;
    }
    time.ApplyTo(*created);
    return written;
  }
  if (created.error().sys_errno() != EEXIST) return Fail(created.error());

  auto existing = dir.Lstat(target.name, target.path);
  const bool keepBits = existing && existing->type == fs::FileType::Regular;
  // Set-id bits are dropped, as overwriting a file in place would drop them.
  auto file = keepBits ? fs::AtomicFile::CreateAt(dir, target.path, existing->mode & 01777, /*exactMode=*/true)
                       : fs::AtomicFile::CreateAt(dir, target.path, perm);
  if (!file) return Fail(file.error());
  if (auto s = file->Write(data); !s) return s;
  time.ApplyTo(file->file());
  return file->CommitAt(dir, target.name, target.path);
}

std::function<void(const std::string&)> beforeWriteHook;

// The directories of the files being written, held open from the destination down: the next file in the same
// directory costs no lookup, and no name below the destination is ever resolved through a symbolic link.
class DirChain {
 public:
  explicit DirChain(const std::string& destDir) : destDir_(destDir) {}

  // The destination itself, opened once (a link there is followed: the user chose it).
  Result<const fs::DirHandle*> Root() {
    if (!root_.valid()) {
      auto opened = fs::DirHandle::Open(destDir_);
      if (!opened) return Fail(opened.error());
      root_ = std::move(*opened);
    }
    return &root_;
  }

  // The open parent directory of `relative` (cleaned, "/"-separated), made with `mode` where missing.
  Result<Target> Place(const std::string& relative, uint32_t mode) {
    Target target;
    target.path = fs::Join(destDir_, relative);
    const size_t slash = relative.rfind('/');
    target.name = relative.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::string parentRel = slash == std::string::npos ? "" : relative.substr(0, slash);
    // A path too long to look up is too long to create: stop before walking a hostile path's elements.
    const std::string parent = parentRel.empty() ? destDir_ : fs::Join(destDir_, parentRel);
    if (parent.size() >= PATH_MAX) return Fail(fs::SysError("mkdir", parent, ENAMETOOLONG));
    if (target.path.size() >= PATH_MAX) return Fail(fs::SysError("open", target.path, ENAMETOOLONG));
    if (!root_.valid()) {
      if (!Root()) {
        if (auto s = fs::MakeDirs(destDir_, mode); !s) return Fail(s.error());
        auto root = Root();
        if (!root) return Fail(root.error());
      }
    }
    size_t depth = 0;  // elements of parentRel matched by the open chain
    size_t at = 0;
    while (at < parentRel.size()) {
      size_t end = parentRel.find('/', at);
      if (end == std::string::npos) end = parentRel.size();
      const std::string_view element(parentRel.data() + at, end - at);
      if (depth < names_.size() && names_[depth] == element) {
        ++depth;
        at = end + 1;
        continue;
      }
      names_.resize(depth);
      dirs_.resize(depth);
      const fs::DirHandle& above = depth == 0 ? root_ : dirs_[depth - 1];
      auto child = above.Child(std::string(element), mode, fs::Join(destDir_, parentRel.substr(0, end)));
      if (!child) return Fail(child.error());
      names_.emplace_back(element);
      dirs_.push_back(std::move(*child));
      ++depth;
      at = end + 1;
    }
    names_.resize(depth);
    dirs_.resize(depth);
    target.dir = depth == 0 ? &root_ : &dirs_[depth - 1];
    return target;
  }

 private:
  const std::string& destDir_;
  fs::DirHandle root_;
  std::vector<std::string> names_;  // the open chain below the destination
  std::vector<fs::DirHandle> dirs_;
};

// A file restored through a temporary file in the destination directory, renamed into place once its checksum
// verified: the same outcome as writeFile (an existing regular file keeps its bits, a link is replaced).
Status commitStreamed(fs::AtomicFile& file, const Target& target) {
  auto existing = target.dir->Lstat(target.name, target.path);
  if (existing && existing->type == fs::FileType::Regular)
    if (auto s = file.SetMode(existing->mode & 01777); !s) return s;
  return file.CommitAt(*target.dir, target.name, target.path);
}

struct RunContext {
  const MainHeader& header;
  const std::string& destDir;
  BlockSource& blocks;
  DirChain& dirs;
  Bytes joined;  // reused across files
  Bytes piece;   // reused across streamed files
  // The error of a block that was damaged part-way, when the file being extracted lies in what it still gave.
  const Error* damage = nullptr;
  bool checksumFailed = false;  // the last verification failed on the checksum, with no damage known
  bool restoreTimes = true;     // files get their stored modification time
  FileTime time{};              // the file being extracted: set when its destination is verified
  bool verifyOnly = false;      // every check of extraction, nothing written
  // Reused across files: the decoding context and the buffer whole files are decoded into.
  ZstdDecoder decoder{};
  Bytes plain{};
  OpenBlockFile open{};  // the run's reads of data-block files (see BlockSource::Read)
  // Held while chunks are located when other threads share `blocks` (see CheckArchiveFiles); none otherwise.
  std::mutex* blockLock = nullptr;
};

bool perFileCompressed(const RunContext& run, const FileEntry& firstChunk) {
  return run.header.GlobalCompression == 0 && firstChunk.Compression == 1;
}

// The content's checksum.
Status verifiedChecksum(const FileEntry& firstChunk, uint32_t crc, RunContext& run) {
  if (crc != firstChunk.Checksum) {
    // Hit by the damage that stopped its block's decoder later on: the block's error, as for the files after it.
    if (run.damage) return Fail(*run.damage);
    run.checksumFailed = true;
    return Fail("checksum mismatch for file " + firstChunk.OriginalFilename);
  }
  return Ok();
}

// The checks after the content is known: checksum, destination path, parent directories.
Result<Target> verifiedDestination(const FileEntry& firstChunk, uint32_t crc, RunContext& run) {
  if (auto s = verifiedChecksum(firstChunk, crc, run); !s) return Fail(s.error());
  auto relative = destinationRelative(firstChunk.Path);
  if (!relative) return Fail(relative.error());
  run.time = {};
  if (run.restoreTimes) run.time.seconds = NetTicksToUnixSeconds(firstChunk.ModificationTime);
  auto target = run.dirs.Place(*relative, kDirMode);
  if (!target) return Fail(target.error());
  if (beforeWriteHook) beforeWriteHook(target->path);
  return target;
}

// Stored bytes that are the file itself, more of them than the file declares.
Error sizeExceeded(const FileEntry& firstChunk) {
  return Error("file data exceeds its declared size of " + std::to_string(firstChunk.UncompressedSize) + " bytes");
}

uint32_t filePerm(const FileEntry& firstChunk) {
  return firstChunk.Permissions != 0 ? (firstChunk.Permissions & 0777u) : kDefaultFileMode;
}

// Whole file in memory: small stored bytes that also decompress to little.
Status extractInMemory(const ChunkGroup& chunks, ByteSpan stored, RunContext& run) {
  const FileEntry& firstChunk = *chunks.front();
  ByteSpan finalData = stored;
  if (perFileCompressed(run, firstChunk)) {
    auto plain = run.decoder.DecompressInto(finalData, run.plain, firstChunk.UncompressedSize);
    if (!plain) return Fail(plain.error());
    finalData = *plain;
  }
  if (run.verifyOnly) return verifiedChecksum(firstChunk, Crc32Compute(finalData), run);
  auto target = verifiedDestination(firstChunk, Crc32Compute(finalData), run);
  if (!target) return Fail(target.error());
  return writeFile(*target, finalData, filePerm(firstChunk), run.time);
}

// A file's stored bytes for streaming: pulled from `read`, or read where they lie in `memory` when it is null.
struct StoredStream {
  const ByteReader* read = nullptr;
  ByteSpan memory;
};

// Streams the stored bytes (decompressed when the file was compressed by itself) into a temporary file in the
// destination directory, computing the CRC-32 on the way; the file goes into place only when all checks pass.
Status extractStreaming(const ChunkGroup& chunks, const StoredStream& input, RunContext& run) {
  const FileEntry& firstChunk = *chunks.front();
  std::optional<fs::AtomicFile> file;
  if (!run.verifyOnly) {
    auto root = run.dirs.Root();
    if (!root) return Fail(root.error());
    auto made = fs::AtomicFile::CreateAt(**root, run.destDir, filePerm(firstChunk));
    if (!made) return Fail(made.error());
    file.emplace(std::move(*made));
  }
  uint32_t crc = 0;
  ByteSink sink = [&](ByteSpan data) -> Status {
    crc = Crc32Update(crc, data);
    return file ? file->Write(data) : Ok();
  };
  Status streamed;
  if (perFileCompressed(run, firstChunk)) {
    streamed = input.read ? run.decoder.DecompressStream(*input.read, sink, firstChunk.UncompressedSize)
                          : run.decoder.DecompressStream(input.memory, sink, firstChunk.UncompressedSize);
  } else {
    const ByteReader fromMemory = input.read ? ByteReader() : MemoryReader(input.memory);
    const ByteReader& read = input.read ? *input.read : fromMemory;
    Bytes& buffer = run.piece;
    if (buffer.empty()) buffer.resize(size_t(1) << 20);
    for (uint64_t total = 0;;) {
      auto n = read(buffer);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      total += *n;
      if (total > firstChunk.UncompressedSize) return Fail(sizeExceeded(firstChunk));
      if (auto s = sink(ByteSpan(buffer.data(), *n)); !s) return s;
    }
  }
  if (!streamed) return streamed;
  if (run.verifyOnly) return verifiedChecksum(firstChunk, crc, run);
  auto target = verifiedDestination(firstChunk, crc, run);
  if (!target) return Fail(target.error());
  run.time.ApplyTo(file->file());
  return commitStreamed(*file, *target);
}

// The file from its located stored bytes: streamed when they or their decompressed form are large, else in memory.
Status extractFromStored(const ChunkGroup& chunks, const StoredChunks& stored, RunContext& run) {
  const FileEntry& firstChunk = *chunks.front();
  const uint64_t limit = SpillThreshold();
  if (!perFileCompressed(run, firstChunk) && stored.size > firstChunk.UncompressedSize)
    return Fail(sizeExceeded(firstChunk));
  size_t index = 0;
  uint64_t at = 0;
  // A check writes nothing: stored bytes not in memory already stream once they are more than a few MiB, so that
  // each checking thread holds small buffers only.
  const bool inPlace = stored.refs.size() == 1 && stored.refs[0].block->inMemory;
  const uint64_t joinLimit = run.verifyOnly && !inPlace ? std::min(limit, kWholeFileLimit) : limit;
  if (stored.size > joinLimit) {
    const ByteReader read = chunkReader(stored, run.blocks, run.open, index, at);
    return extractStreaming(chunks, {&read, {}}, run);
  }

  auto joined = joinChunks(stored, run.blocks, run.open, run.joined);
  if (!joined) return Fail(joined.error());
  // A file that decompresses to more than a few MiB streams through reused buffers: a whole-file buffer costs a
  // page fault per 4 KiB of fresh memory, more than decoding its contents.
  if (perFileCompressed(run, firstChunk) && ZstdDecompressedBound(*joined) > std::min(limit, kWholeFileLimit))
    return extractStreaming(chunks, {nullptr, *joined}, run);
  return extractInMemory(chunks, *joined, run);
}

Status extractFileFromChunks(const ChunkGroup& chunks, RunContext& run) {
  std::unique_lock<std::mutex> locked;
  if (run.blockLock) locked = std::unique_lock(*run.blockLock);
  auto stored = locateChunks(chunks, run.blocks);
  if (locked) locked.unlock();
  if (!stored) return Fail(stored.error());
  run.damage = nullptr;
  for (const ChunkRef& ref : stored->refs)
    if (ref.block->damage) run.damage = &*ref.block->damage;
  return extractFromStored(chunks, *stored, run);
}

bool needsBlock(const ChunkGroup& group) {
  return std::any_of(group.begin(), group.end(), [](const FileEntry* c) { return c->DataSize > 0; });
}

// What a file's entries say it holds (the sum over its chunks, saturating): the unit of progress.
uint64_t declaredSize(const ChunkGroup& group) {
  uint64_t total = 0;
  for (const FileEntry* e : group)
    total = e->UncompressedSize > UINT64_MAX - total ? UINT64_MAX : total + e->UncompressedSize;
  return total;
}

// The per-file lines of a run, in order. Lines can be held back while an earlier outcome waits on the decoder:
// a file whose checksum failed in a globally compressed block reports the decoder's error when the decoder stops
// later in the block, as the block-cache path reports it for every file of a block damaged part-way. In a run that
// may heal its data block from parity, every line from the first failure on is held until the end of the run, when
// the files that healing restored lose their ERROR lines.
class Lines {
 public:
  // `quiet` leaves out the "Extracting:" lines; `progress` counts the declared size of each file done.
  Lines(std::ostream& out, ExtractSummary& summary, bool holdFailures, bool quiet, ProgressMeter* progress)
      : out_(out), summary_(summary), holdFailures_(holdFailures), quiet_(quiet), progress_(progress) {}

  void Start(const ChunkGroup& group) {
    ++summary_.groups;
    if (quiet_) return;
    const std::string path = PrintableOrQuoted(group.front()->Path);
    print("Extracting: " + path + " (" + std::to_string(group.size()) + " chunk(s))\n");
  }
  void Outcome(const ChunkGroup& group, const Status& status) {
    if (progress_) progress_->Advance(declaredSize(group));
    if (status) return;
    ++summary_.failed;
    if (holdFailures_) {
      held_.push_back({errorLine(group, status.error().message()), {}, &group});
      return;
    }
    print(errorLine(group, status.error().message()));
  }
  // A restored file whose modification time could not be set: a warning, not a failure.
  void TimeNotSet(const ChunkGroup& group, const Error& error) {
    print("Warning: Failed to restore the modification time of " + PrintableOrQuoted(group.front()->Path) + ": " +
          PrintableOrQuoted(error.message()) + "\n");
  }
  // A checksum failure whose text is known only when the decoder has stopped (see Settle).
  void HeldChecksumFailure(const ChunkGroup& group, std::string text) {
    if (progress_) progress_->Advance(declaredSize(group));
    ++summary_.failed;
    held_.push_back({errorLine(group, ""), std::move(text), &group});
  }
  bool Holding() const { return !held_.empty(); }
  // The decoder has stopped: checksum failures carry `decodeError` when it failed. Prints what was held unless
  // failures are held for healing.
  void Settle(const std::optional<Error>& decodeError) {
    if (decodeError) decodeError_ = decodeError;
    if (!holdFailures_) Flush({});
  }
  // The groups that failed, in order.
  std::vector<const ChunkGroup*> Failed() const {
    std::vector<const ChunkGroup*> failed;
    for (const Held& h : held_)
      if (h.failed) failed.push_back(h.failed);
    return failed;
  }
  // Prints what was held, leaving out the ERROR lines of `healed` groups.
  void Flush(std::vector<const ChunkGroup*> healed) {
    std::sort(healed.begin(), healed.end(), std::less<const ChunkGroup*>());
    for (const Held& h : held_) {
      if (h.failed && std::binary_search(healed.begin(), healed.end(), h.failed, std::less<const ChunkGroup*>())) {
        --summary_.failed;
        continue;
      }
      if (h.checksumText.empty()) printLine(out_, h.line);
      else printLine(out_, h.line + PrintableOrQuoted(decodeError_ ? decodeError_->message() : h.checksumText) + "\n");
    }
    held_.clear();
  }

 private:
  struct Held {
    std::string line;
    std::string checksumText;  // set on a checksum failure, whose text is decided at Settle
    const ChunkGroup* failed = nullptr;  // the group whose ERROR line this is
  };
  static std::string errorLine(const ChunkGroup& group, const std::string& message) {
    const std::string text = PrintableOrQuoted(message);
    return "ERROR extracting " + PrintableOrQuoted(group.front()->Path) + ": " + text + (message.empty() ? "" : "\n");
  }
  void print(std::string line) {
    if (Holding()) held_.push_back({std::move(line), {}, nullptr});
    else printLine(out_, line);
  }

  std::ostream& out_;
  ExtractSummary& summary_;
  bool holdFailures_;
  bool quiet_;
  ProgressMeter* progress_;
  std::optional<Error> decodeError_;
  std::vector<Held> held_;
};

// A single container's globally compressed block read once, in order, by the files that lie in it: the reader
// skips to each file's DataOffset and hands it exactly DataSize bytes. Faults stick: once the decoder has failed
// or the block has ended, every later file gets that error.
class BlockCursor {
 public:
  explicit BlockCursor(BlockSource& blocks) : blocks_(blocks) {}

  // Plain bytes up to `offset` are passed over.
  Status SkipTo(const FileEntry& chunk, uint64_t offset) {
    if (auto s = open(); !s) return s;
    while (pos_ < offset) {
      MutableByteSpan buffer = skipBuffer();
      auto n = pull(&chunk, buffer.first(size_t(std::min<uint64_t>(buffer.size(), offset - pos_))));
      if (!n) return Fail(n.error());
    }
    return Ok();
  }

  // The block's bytes up to `end`, for the file whose chunk this is.
  ByteReader Bounded(const FileEntry& chunk, uint64_t end) {
    return [this, &chunk, end](MutableByteSpan out) -> Result<size_t> {
      if (pos_ >= end) return size_t(0);
      return pull(&chunk, out.first(size_t(std::min<uint64_t>(out.size(), end - pos_))));
    };
  }

  // Reads on to the furthest byte that any file needs, to learn the decoder's outcome over all of them.
  void Drain() {
    if (!reader_) return;
    const uint64_t need = blocks_.NeededBytes(0);
    while (!decodeError_ && !ended_ && pos_ < need) {
      MutableByteSpan buffer = skipBuffer();
      (void)pull(nullptr, buffer.first(size_t(std::min<uint64_t>(buffer.size(), need - pos_))));
    }
  }

  const std::optional<Error>& DecodeError() const { return decodeError_; }

 private:
  MutableByteSpan skipBuffer() {
    if (skip_.empty()) skip_.resize(size_t(128) << 10);
    return skip_;
  }

  Status open() {
    if (reader_ || decodeError_) return decodeError_ ? Status(Fail(*decodeError_)) : Ok();
    auto reader = blocks_.GlobalBlockReader();
    if (!reader) {
      decodeError_ = reader.error();
      return Fail(reader.error());
    }
    reader_.emplace(std::move(*reader));
    return Ok();
  }

  // At least one byte into `out`; once the decoder has failed its error, once the block has ended the range error
  // of `chunk`.
  Result<size_t> pull(const FileEntry* chunk, MutableByteSpan out) {
    if (decodeError_) return Fail(*decodeError_);
    if (!ended_) {
      auto n = reader_->Read(out);
      if (!n) {
        decodeError_ = n.error();
        return Fail(n.error());
      }
      pos_ += *n;
      if (*n > 0) return n;
      ended_ = true;
    }
    return Fail(chunk ? chunkRangeError(*chunk, pos_) : Error("block ended"));
  }

  BlockSource& blocks_;
  std::optional<ZstdReader> reader_;
  uint64_t pos_ = 0;  // plain bytes of the block read so far
  bool ended_ = false;
  std::optional<Error> decodeError_;
  Bytes skip_;
};

// The file from `read`, which yields its `size` plain bytes: small files in memory, larger ones streamed.
Status extractFromReader(const ChunkGroup& chunks, const ByteReader& read, uint64_t size, RunContext& run) {
  if (size > chunks.front()->UncompressedSize) return Fail(sizeExceeded(*chunks.front()));
  if (size > std::min(SpillThreshold(), kWholeFileLimit)) return extractStreaming(chunks, {&read, {}}, run);
  if (auto s = TryResize(run.joined, size); !s) return s;
  for (size_t at = 0; at < size;) {
    auto n = read(MutableByteSpan(run.joined.data() + at, size_t(size) - at));
    if (!n) return Fail(n.error());
    at += *n;
  }
  return extractInMemory(chunks, run.joined, run);
}

// A single container's globally compressed block in one pass: the files take their bytes as the decoder produces
// them, in index order, with no copy of the plain block anywhere. It applies when every file with stored bytes is
// one chunk and the ranges follow one another in the order of the files (as the writer lays them out); other
// indexes go through the block cache. What is printed and restored is what the cached path gives, a block damaged
// part-way included.
bool globalPassApplies(const MainHeader& header, const std::vector<ChunkGroup>& groups,
                       const std::vector<std::optional<Error>>& overlaps) {
  if (std::any_of(overlaps.begin(), overlaps.end(), [](const std::optional<Error>& e) { return e.has_value(); }))
    return false;
  if (isSplit(header) || header.GlobalCompression != 1) return false;
  uint64_t end = 0;
  for (const ChunkGroup& group : groups) {
    if (!needsBlock(group)) continue;
    if (group.size() != 1) return false;
    const FileEntry& chunk = *group.front();
    if (chunk.DataOffset < end || chunk.DataSize > UINT64_MAX - chunk.DataOffset) return false;
    end = chunk.DataOffset + chunk.DataSize;
  }
  return true;
}

// The file's outcome, then the warning of a time that could not be set on it.
void report(Lines& lines, const ChunkGroup& group, const Status& status, RunContext& run) {
  lines.Outcome(group, status);
  if (status && run.time.failure) lines.TimeNotSet(group, *run.time.failure);
  run.time = {};
}

void extractGlobalPass(const std::vector<ChunkGroup>& groups, RunContext& run, Lines& lines) {
  BlockCursor block(run.blocks);
  for (const ChunkGroup& group : groups) {
    lines.Start(group);
    if (!needsBlock(group)) {
      report(lines, group, extractFileFromChunks(group, run), run);
      continue;
    }
    const FileEntry& chunk = *group.front();
    const uint64_t end = chunk.DataOffset + chunk.DataSize;
    Status status = block.SkipTo(chunk, chunk.DataOffset);
    if (status) {
      run.checksumFailed = false;
      status = extractFromReader(group, block.Bounded(chunk, end), chunk.DataSize, run);
      // A file that failed before taking all its bytes: a fault of the block within them is its outcome.
      if (!status)
        if (auto s = block.SkipTo(chunk, end); !s) status = s;
    }
    if (!status && run.checksumFailed) lines.HeldChecksumFailure(group, status.error().message());
    else report(lines, group, status, run);
  }
  // A checksum failure takes the decoder's error when the rest of the block turns out damaged.
  if (lines.Holding()) block.Drain();
  lines.Settle(block.DecodeError());
}

std::atomic<bool> globalBlockPass{true};

// Files of a single container with data parity that failed: the data block is corrected from the parity in a
// temporary copy and they are tried again from it. Returns the groups restored; `corrected` receives the number of
// data-block bytes the parity changed. Positions are located from the failing files only in an unsealed block of
// per-file compression (a failed tag or a decoder fault in one global stream locates nothing).
std::vector<const ChunkGroup*> healFromParity(const std::string& archivePath, const std::string& destDir,
                                              const OpenedIndex& index, const std::vector<ChunkGroup>& groups,
                                              const std::vector<std::optional<Error>>& overlaps,
                                              const std::vector<const ChunkGroup*>& failed, DirChain& dirs,
                                              uint64_t& corrected) {
  std::vector<DataRange> erasures;
  if (index.header.EncryptionMode == 0 && index.header.GlobalCompression == 0)
    for (const ChunkGroup* group : failed)
      for (const FileEntry* chunk : *group)
        if (chunk->DataSize > 0 && chunk->DataSize <= UINT64_MAX - chunk->DataOffset)
          erasures.push_back({chunk->DataOffset, chunk->DataOffset + chunk->DataSize});
  auto copy = CorrectDataBlockCopy(archivePath, index.header, erasures, destDir);
  if (!copy || copy->stats.correctedDataBytes == 0) return {};
  corrected = copy->stats.correctedDataBytes;

  std::vector<ChunkGroup> retry;
  std::vector<const ChunkGroup*> retried;
  for (const ChunkGroup* group : failed) {
    if (overlaps[size_t(group - groups.data())]) continue;  // the index's fault: no repair of the block changes it
    retry.push_back(*group);
    retried.push_back(group);
  }
  BlockSource healed(copy->file.tempPath(), index.header, index.readKey, destDir);
  healed.Plan(retry);
  RunContext run{index.header, destDir, healed, dirs, {}, {}};
  std::vector<const ChunkGroup*> restored;
  for (size_t i = 0; i < retry.size(); ++i) {
    if (extractFileFromChunks(retry[i], run)) restored.push_back(retried[i]);
    healed.Release(retry[i]);
  }
  return restored;
}

}  // namespace

Result<ExtractSummary> CheckArchiveFiles(const std::string& archivePath, const OpenedIndex& index,
                                        const std::string& scratchDir, const FileOutcome& onFile) {
  std::vector<ChunkGroup> groups = GroupEntries(index.entries);
  BlockSource blocks(archivePath, index.header, index.readKey, scratchDir);
  blocks.Plan(groups);
  DirChain dirs(scratchDir);
  const std::vector<std::optional<Error>> overlaps = overlappingRanges(groups, isSplit(index.header));
  // What a file holds in flight is its worker's buffers, not its own; its stored size only keeps the workers from
  // running far ahead of the outcomes taken in order (and from loading blocks far ahead of them).
  std::vector<uint64_t> stored(groups.size(), 0);
  for (size_t g = 0; g < groups.size(); ++g)
    for (const FileEntry* chunk : groups[g])
      stored[g] = chunk->DataSize > UINT64_MAX - stored[g] ? UINT64_MAX : stored[g] + chunk->DataSize;
  std::mutex blockLock;

  // Each worker checks files with its own buffers and decoder; the shared block source is touched under the lock
  // only, but for reads of blocks that the files in flight hold.
  struct Checker {
    const MainHeader& header;
    const std::string& scratchDir;
    BlockSource& blocks;
    DirChain& dirs;
    std::mutex& blockLock;
    const std::vector<ChunkGroup>& groups;
    const std::vector<std::optional<Error>>& overlaps;
    std::unique_ptr<RunContext> run;

    // The file's outcome; a failure of the run itself (memory ran out) outside it.
    Result<Status> operator()(size_t g) {
      if (overlaps[g]) return Status(Fail(*overlaps[g]));
      if (!run) {
        run.reset(new RunContext{header, scratchDir, blocks, dirs, {}, {}});
        run->verifyOnly = true;
        run->blockLock = &blockLock;
      }
      return GuardAllocation([&]() -> Result<Status> { return extractFileFromChunks(groups[g], *run); });
    }
  };
  PipelineLimits limits;
  limits.workers = std::clamp(std::thread::hardware_concurrency(), 1u, 2u);
  limits.maxItemsAhead = 1024;
  limits.maxCostAhead = uint64_t(64) << 20;
  limits.maxBatchItems = 32;
  limits.maxBatchCost = uint64_t(256) << 10;

  ExtractSummary summary;
  Status done = RunOrderedPipeline(
      groups.size(), limits,
      [&] { return Checker{index.header, scratchDir, blocks, dirs, blockLock, groups, overlaps, nullptr}; },
      [&](size_t g) { return stored[g]; },
      [&](size_t g, Result<Status> outcome) -> Status {
        if (!outcome) return Fail(outcome.error());
        ++summary.groups;
        if (!*outcome) ++summary.failed;
        onFile(groups[g], *outcome);
        std::lock_guard lock(blockLock);
        blocks.Release(groups[g]);
        return Ok();
      });
  if (!done) return Fail(done.error());
  return summary;
}

void useGlobalBlockPassForTesting(bool on) { globalBlockPass.store(on, std::memory_order_relaxed); }

void setBeforeWriteHookForTesting(std::function<void(const std::string& destPath)> hook) {
  beforeWriteHook = std::move(hook);
}

void failModificationTimesForTesting(std::optional<Error> error) { timeFailureForTesting = std::move(error); }

namespace {

// The selected groups and the overlap errors that go with them. Overlaps are found among all the files, so a file's
// outcome does not depend on what else is chosen.
void keepSelected(std::vector<ChunkGroup>& groups, std::vector<std::optional<Error>>& overlaps, Selection& selection) {
  size_t kept = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    if (!selection.Selects(groups[g].front()->Path)) continue;
    if (kept != g) {
      groups[kept] = std::move(groups[g]);
      overlaps[kept] = std::move(overlaps[g]);
    }
    ++kept;
  }
  groups.resize(kept);
  overlaps.resize(kept);
}

}  // namespace

Result<ExtractSummary> ExtractArchive(const std::string& archivePath, const std::string& destDir,
                                      std::string_view password, std::ostream& out, const ExtractOptions& options) {
  printLine(out, "Reading archive index...\n");
  auto index = openFileIndex(archivePath, password);
  if (!index) return Fail(index.error());
  printLine(out, "Found " + std::to_string(index->entries.size()) +
                     " file entries. Grouping and starting extraction...\n");

  std::vector<ChunkGroup> groups = GroupEntries(index->entries);
  std::vector<std::optional<Error>> overlaps = overlappingRanges(groups, isSplit(index->header));
  Selection selection(options.select);
  keepSelected(groups, overlaps, selection);
  // Planned with the selected files only: a block is read, and decoded, no further than they reach.
  BlockSource blocks(archivePath, index->header, index->readKey, destDir);
  blocks.Plan(groups);
  DirChain dirs(destDir);
  RunContext run{index->header, destDir, blocks, dirs, {}, {}};
  run.restoreTimes = options.restoreTimes;

  ExtractSummary summary;
  summary.unmatched = selection.Unmatched();
  const bool heals = HasDataParity(index->header);
  Lines lines(out, summary, heals, options.quiet, options.progress);
  if (options.progress) {
    uint64_t total = 0;
    for (const ChunkGroup& group : groups) total += declaredSize(group);
    options.progress->Begin(total);
  }
  if (globalBlockPass.load(std::memory_order_relaxed) && globalPassApplies(index->header, groups, overlaps)) {
    extractGlobalPass(groups, run, lines);
  } else {
    for (size_t g = 0; g < groups.size(); ++g) {
      const ChunkGroup& group = groups[g];
      lines.Start(group);
      report(lines, group, overlaps[g] ? Status(Fail(*overlaps[g])) : extractFileFromChunks(group, run), run);
      blocks.Release(group);
    }
  }
  uint64_t corrected = 0;
  std::vector<const ChunkGroup*> restored;
  if (heals && summary.failed > 0)
    restored = healFromParity(archivePath, destDir, *index, groups, overlaps, lines.Failed(), dirs, corrected);
  lines.Flush(restored);
  if (corrected > 0)
    printLine(out, "Repaired " + std::to_string(corrected) + " damaged byte(s) of the data block from parity.\n");
  if (options.progress) options.progress->End();
  printLine(out, "\nExtraction complete.\n");
  return summary;
}

}  // namespace qarc
