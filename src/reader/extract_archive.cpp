// ExtractArchive: group the index entries by file, rebuild each file from its chunks, verify and write it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/fs.h"
#include "base/spill.h"
#include "format/crc32.h"
#include "protect/zstd_profile.h"
#include "protect/zstd_stream.h"
#include "reader/block_source.h"
#include "reader/dest_path.h"
#include "reader/extract.h"
#include "reader/index_reader.h"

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

// Entries gathered by groupID in index order; groups in order of their first entry.
std::vector<ChunkGroup> groupEntries(const std::vector<FileEntry>& entries) {
  std::vector<ChunkGroup> groups;
  std::unordered_map<std::string, size_t> byKey;
  byKey.reserve(entries.size());
  for (const FileEntry& entry : entries) {
    Bytes id = groupID(entry);
    auto [it, added] = byKey.try_emplace(std::string(id.begin(), id.end()), groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(&entry);
  }
  for (ChunkGroup& group : groups)
    std::stable_sort(group.begin(), group.end(),
                     [](const FileEntry* a, const FileEntry* b) { return a->ChunkIndex < b->ChunkIndex; });
  return groups;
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
    if (ref->size > UINT64_MAX - stored.size) return Fail(Error("out of memory"));
    stored.size += ref->size;
    stored.refs.push_back(std::move(*ref));
  }
  return stored;
}

// The stored bytes joined in memory (a lone in-memory chunk is used in place).
Result<ByteSpan> joinChunks(const StoredChunks& stored, BlockSource& blocks, Bytes& joined) {
  if (stored.refs.size() == 1 && stored.refs[0].block->inMemory) {
    const ChunkRef& ref = stored.refs[0];
    return ByteSpan(ref.block->memory).subspan(size_t(ref.offset), size_t(ref.size));
  }
  try {
    joined.clear();
    joined.resize(size_t(stored.size));
  } catch (const std::bad_alloc&) {
    return Fail(Error("out of memory"));
  } catch (const std::length_error&) {
    return Fail(Error("out of memory"));
  }
  uint64_t at = 0;
  for (const ChunkRef& ref : stored.refs) {
    if (auto s = blocks.Read(ref, 0, MutableByteSpan(joined.data() + at, size_t(ref.size))); !s) return Fail(s.error());
    at += ref.size;
  }
  return ByteSpan(joined);
}

// Reads the stored bytes in order, piece by piece, from wherever the chunks lie.
ByteReader chunkReader(const StoredChunks& stored, BlockSource& blocks, size_t& index, uint64_t& at) {
  return [&stored, &blocks, &index, &at](MutableByteSpan out) -> Result<size_t> {
    while (index < stored.refs.size() && at == stored.refs[index].size) {
      ++index;
      at = 0;
    }
    if (index == stored.refs.size()) return size_t(0);
    const ChunkRef& ref = stored.refs[index];
    const size_t n = size_t(std::min<uint64_t>(out.size(), ref.size - at));
    if (auto s = blocks.Read(ref, at, out.first(n)); !s) return Fail(s.error());
    at += n;
    return n;
  };
}

// A new file is created in place, exclusively (a link that appears meanwhile is never followed). When something
// already stands at `destPath`, the data goes to a temporary file renamed over it: a symbolic link is replaced,
// never followed; an existing regular file keeps its permission bits. A new file gets `perm` under the umask.
Status writeFile(const std::string& destPath, ByteSpan data, uint32_t perm) {
  auto created = fs::File::CreateNew(destPath, perm);
  if (created) return created->WriteAll(data);
  if (created.error().sys_errno() != EEXIST) return Fail(created.error());

  auto existing = fs::Lstat(destPath);
  const bool keepBits = existing && existing->type == fs::FileType::Regular;
  // Set-id bits are dropped, as overwriting a file in place would drop them.
  auto file = keepBits ? fs::AtomicFile::Create(destPath, existing->mode & 01777, /*exactMode=*/true)
                       : fs::AtomicFile::Create(destPath, perm);
  if (!file) return Fail(file.error());
  if (auto s = file->Write(data); !s) return s;
  return file->Commit();
}

// Creates the parent directories once per directory per run.
class DirMaker {
 public:
  Status Ensure(const std::string& dir) {
    if (dir == last_) return Ok();
    if (auto s = fs::MakeDirs(dir, kDirMode); !s) return s;
    last_ = dir;
    return Ok();
  }

 private:
  std::string last_;
};

// A file restored through a temporary file in the destination directory, renamed into place once its checksum
// verified: the same outcome as writeFile (an existing regular file keeps its bits, a link is replaced).
Status commitStreamed(fs::AtomicFile& file, const std::string& destPath) {
  auto existing = fs::Lstat(destPath);
  if (existing && existing->type == fs::FileType::Regular)
    if (auto s = file.SetMode(existing->mode & 01777); !s) return s;
  return file.CommitTo(destPath);
}

struct RunContext {
  const MainHeader& header;
  const std::string& destDir;
  BlockSource& blocks;
  DirMaker& dirs;
  Bytes joined;  // reused across files
  Bytes piece;   // reused across streamed files
  // The error of a block that was damaged part-way, when the file being extracted lies in what it still gave.
  const Error* damage = nullptr;
};

bool perFileCompressed(const RunContext& run, const FileEntry& firstChunk) {
  return run.header.GlobalCompression == 0 && firstChunk.Compression == 1;
}

// The checks after the content is known: checksum, destination path, parent directories.
Result<std::string> verifiedDestination(const FileEntry& firstChunk, uint32_t crc, RunContext& run) {
  if (crc != firstChunk.Checksum) {
    // Hit by the damage that stopped its block's decoder later on: the block's error, as for the files after it.
    if (run.damage) return Fail(*run.damage);
    return Fail("checksum mismatch for file " + firstChunk.OriginalFilename);
  }
  auto destPath = destinationPath(run.destDir, firstChunk.Path);
  if (!destPath) return Fail(destPath.error());
  if (auto s = run.dirs.Ensure(fs::Dir(*destPath)); !s) return Fail(s.error());
  return destPath;
}

uint32_t filePerm(const FileEntry& firstChunk) {
  return firstChunk.Permissions != 0 ? (firstChunk.Permissions & 0777u) : kDefaultFileMode;
}

// Whole file in memory: small stored bytes that also decompress to little.
Status extractInMemory(const ChunkGroup& chunks, ByteSpan stored, RunContext& run) {
  const FileEntry& firstChunk = *chunks.front();
  ByteSpan finalData = stored;
  Bytes decompressed;
  if (perFileCompressed(run, firstChunk)) {
    auto plain = ZstdDecompress(finalData);
    if (!plain) return Fail(plain.error());
    decompressed = std::move(*plain);
    finalData = decompressed;
  }
  auto destPath = verifiedDestination(firstChunk, Crc32Compute(finalData), run);
  if (!destPath) return Fail(destPath.error());
  return writeFile(*destPath, finalData, filePerm(firstChunk));
}

// Streams the stored bytes (decompressed when the file was compressed by itself) into a temporary file in the
// destination directory, computing the CRC-32 on the way; the file goes into place only when all checks pass.
Status extractStreaming(const ChunkGroup& chunks, const ByteReader& read, RunContext& run) {
  const FileEntry& firstChunk = *chunks.front();
  auto file = fs::AtomicFile::Create(fs::Join(run.destDir, ".qarc-extract"), filePerm(firstChunk));
  if (!file) return Fail(file.error());
  uint32_t crc = 0;
  ByteSink sink = [&](ByteSpan data) -> Status {
    crc = Crc32Update(crc, data);
    return file->Write(data);
  };
  Status streamed;
  if (perFileCompressed(run, firstChunk)) {
    streamed = ZstdDecompressStream(read, sink);
  } else {
    Bytes& buffer = run.piece;
    if (buffer.empty()) buffer.resize(size_t(1) << 20);
    for (;;) {
      auto n = read(buffer);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      if (auto s = sink(ByteSpan(buffer.data(), *n)); !s) return s;
    }
  }
  if (!streamed) return streamed;
  auto destPath = verifiedDestination(firstChunk, crc, run);
  if (!destPath) return Fail(destPath.error());
  return commitStreamed(*file, *destPath);
}

// The file from its located stored bytes: streamed when they or their decompressed form are large, else in memory.
Status extractFromStored(const ChunkGroup& chunks, const StoredChunks& stored, RunContext& run) {
  const FileEntry& firstChunk = *chunks.front();
  const uint64_t limit = SpillThreshold();
  size_t index = 0;
  uint64_t at = 0;
  if (stored.size > limit) return extractStreaming(chunks, chunkReader(stored, run.blocks, index, at), run);

  auto joined = joinChunks(stored, run.blocks, run.joined);
  if (!joined) return Fail(joined.error());
  // A file that decompresses to more than a few MiB streams through reused buffers: a whole-file buffer costs a
  // page fault per 4 KiB of fresh memory, more than decoding its contents.
  if (perFileCompressed(run, firstChunk) && ZstdDecompressedBound(*joined) > std::min(limit, kWholeFileLimit))
    return extractStreaming(chunks, MemoryReader(*joined), run);
  return extractInMemory(chunks, *joined, run);
}

Status extractFileFromChunks(const ChunkGroup& chunks, RunContext& run) {
  auto stored = locateChunks(chunks, run.blocks);
  if (!stored) return Fail(stored.error());
  run.damage = nullptr;
  for (const ChunkRef& ref : stored->refs)
    if (ref.block->damage) run.damage = &*ref.block->damage;
  return extractFromStored(chunks, *stored, run);
}

bool needsBlock(const ChunkGroup& group) {
  return std::any_of(group.begin(), group.end(), [](const FileEntry* c) { return c->DataSize > 0; });
}

// The file of a GlobalBlockPass that is taking bytes.
struct PassFile {
  const ChunkGroup* group = nullptr;
  uint64_t begin = 0, end = 0;
  uint32_t crc = 0;
  bool inMemory = true;
  std::optional<fs::AtomicFile> file;
  std::optional<Error> failure;  // the temporary file could not be made or written
};

// A line a GlobalBlockPass holds back; a checksum failure gets its text when the decoder's outcome is known.
struct HeldLine {
  std::string line;
  bool checksumFailure = false;
};

// A single container's globally compressed block in one streaming pass: the files take their bytes as the decoder
// produces them and are written as their ranges complete, with no copy of the plain block anywhere. It applies when
// every file with stored bytes is one chunk and the ranges follow one another in the order of the files (as the
// writer lays them out); other indexes go through the block cache. What is printed and restored is what the cached
// path gives, a block damaged part-way included: a file before the damage whose checksum fails reports the decoder's
// error once the decoder has stopped, so lines after such a file wait until then.
class GlobalBlockPass {
 public:
  GlobalBlockPass(const std::vector<ChunkGroup>& groups, RunContext& run, std::ostream& out, ExtractSummary& summary)
      : groups_(groups), run_(run), out_(out), summary_(summary) {}

  static bool Applies(const MainHeader& header, const std::vector<ChunkGroup>& groups) {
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

  void Run() {
    advance();
    if (!current_) return flushHeld();  // no file needs the block: it is not read, as on the cache path
    Status streamed = run_.blocks.StreamGlobalBlock([this](ByteSpan data) { return take(data); });
    // Files still waiting for bytes: the decoder's error, or the range error against what the block held.
    if (stoppedEarly_) {
      streamed = Ok();
    } else if (!streamed) {
      decodeError_ = streamed.error();
      blockError_ = [this](const FileEntry&) { return *decodeError_; };
    } else {
      blockError_ = [this](const FileEntry& chunk) { return chunkRangeError(chunk, pos_); };
    }
    if (current_) {
      const ChunkGroup& group = *current_->group;
      current_.reset();
      reportLine(group, Fail(blockError_(*group.front())));
    }
    advance();
    flushHeld();
  }

 private:
  void print(const std::string& line) {
    if (holding_) held_.push_back({line, false});
    else printLine(out_, line);
  }

  void reportLine(const ChunkGroup& group, const Status& status) {
    if (status) return;
    ++summary_.failed;
    print("ERROR extracting " + group.front()->Path + ": " + status.error().message() + "\n");
  }

  // Starts the next groups in order: those without stored bytes are extracted at once; the first that needs the
  // block becomes the current file (or fails at once when the block has already ended).
  void advance() {
    while (next_ < groups_.size()) {
      const ChunkGroup& group = groups_[next_++];
      ++summary_.groups;
      print("Extracting: " + group.front()->Path + " (" + std::to_string(group.size()) + " chunk(s))\n");
      if (!needsBlock(group)) {
        reportLine(group, extractFileFromChunks(group, run_));
        continue;
      }
      if (blockError_) {
        reportLine(group, Fail(blockError_(*group.front())));
        continue;
      }
      open(group);
      return;
    }
  }

  void open(const ChunkGroup& group) {
    const FileEntry& chunk = *group.front();
    current_.emplace();
    current_->group = &group;
    current_->begin = chunk.DataOffset;
    current_->end = chunk.DataOffset + chunk.DataSize;
    current_->inMemory = chunk.DataSize <= std::min(SpillThreshold(), kWholeFileLimit);
    if (current_->inMemory) {
      run_.joined.clear();
      return;
    }
    auto file = fs::AtomicFile::Create(fs::Join(run_.destDir, ".qarc-extract"), filePerm(chunk));
    if (!file) current_->failure = file.error();
    else current_->file.emplace(std::move(*file));
  }

  void feed(ByteSpan data) {
    PassFile& c = *current_;
    c.crc = Crc32Update(c.crc, data);
    if (c.inMemory) {
      run_.joined.insert(run_.joined.end(), data.begin(), data.end());
    } else if (!c.failure) {
      if (auto s = c.file->Write(data); !s) c.failure = s.error();
    }
  }

  Status take(ByteSpan data) {
    try {
      while (!data.empty() && current_) {
        if (pos_ < current_->begin) {
          const size_t skip = size_t(std::min<uint64_t>(data.size(), current_->begin - pos_));
          data = data.subspan(skip);
          pos_ += skip;
          continue;
        }
        const size_t n = size_t(std::min<uint64_t>(data.size(), current_->end - pos_));
        feed(data.first(n));
        data = data.subspan(n);
        pos_ += n;
        if (pos_ == current_->end) {
          finish();
          advance();
        }
      }
    } catch (const std::bad_alloc&) {
      return Fail(Error("out of memory"));
    }
    pos_ += data.size();
    // Once every file has its bytes and no outcome waits for the decoder, the rest of the block changes nothing.
    if (!current_ && next_ == groups_.size() && !holding_) {
      stoppedEarly_ = true;
      return Fail(Error("stopped"));
    }
    return Ok();
  }

  // The current file has all its bytes: the checks of the cached path, in its order, then the write.
  void finish() {
    PassFile c = std::move(*current_);
    current_.reset();
    const ChunkGroup& group = *c.group;
    const FileEntry& chunk = *group.front();
    if (c.failure) return reportLine(group, Fail(*c.failure));
    if (c.crc != chunk.Checksum) {
      ++summary_.failed;
      holding_ = true;
      held_.push_back({"ERROR extracting " + chunk.Path + ": ", true});
      checksumTexts_.push_back("checksum mismatch for file " + chunk.OriginalFilename);
      return;
    }
    auto destPath = verifiedDestination(chunk, c.crc, run_);
    if (!destPath) return reportLine(group, Fail(destPath.error()));
    if (c.inMemory) return reportLine(group, writeFile(*destPath, run_.joined, filePerm(chunk)));
    reportLine(group, commitStreamed(*c.file, *destPath));
  }

  void flushHeld() {
    size_t checksum = 0;
    for (const HeldLine& h : held_) {
      if (!h.checksumFailure) {
        printLine(out_, h.line);
        continue;
      }
      const std::string& text = decodeError_ ? decodeError_->message() : checksumTexts_[checksum];
      ++checksum;
      printLine(out_, h.line + text + "\n");
    }
    held_.clear();
    holding_ = false;
  }

  const std::vector<ChunkGroup>& groups_;
  RunContext& run_;
  std::ostream& out_;
  ExtractSummary& summary_;
  size_t next_ = 0;
  uint64_t pos_ = 0;  // plain bytes of the block produced so far
  std::optional<PassFile> current_;
  std::optional<Error> decodeError_;
  std::function<Error(const FileEntry&)> blockError_;  // set once the block has ended
  bool holding_ = false;
  bool stoppedEarly_ = false;
  std::vector<HeldLine> held_;
  std::vector<std::string> checksumTexts_;
};

std::atomic<bool> globalBlockPass{true};

}  // namespace

void useGlobalBlockPassForTesting(bool on) { globalBlockPass.store(on, std::memory_order_relaxed); }

Result<ExtractSummary> ExtractArchive(const std::string& archivePath, const std::string& destDir,
                                      std::string_view password, std::ostream& out) {
  printLine(out, "Reading archive index...\n");
  auto index = openFileIndex(archivePath, password);
  if (!index) return Fail(index.error());
  printLine(out, "Found " + std::to_string(index->entries.size()) +
                     " file entries. Grouping and starting extraction...\n");

  std::vector<ChunkGroup> groups = groupEntries(index->entries);
  BlockSource blocks(archivePath, index->header, index->readKey, destDir);
  blocks.Plan(groups);
  DirMaker dirs;
  RunContext run{index->header, destDir, blocks, dirs, {}, {}};

  ExtractSummary summary;
  if (globalBlockPass.load(std::memory_order_relaxed) && GlobalBlockPass::Applies(index->header, groups)) {
    GlobalBlockPass(groups, run, out, summary).Run();
    printLine(out, "\nExtraction complete.\n");
    return summary;
  }
  for (const ChunkGroup& group : groups) {
    ++summary.groups;
    const FileEntry& first = *group.front();
    printLine(out, "Extracting: " + first.Path + " (" + std::to_string(group.size()) + " chunk(s))\n");
    auto status = extractFileFromChunks(group, run);
    blocks.Release(group);
    if (!status) {
      ++summary.failed;
      printLine(out, "ERROR extracting " + first.Path + ": " + status.error().message() + "\n");
    }
  }
  printLine(out, "\nExtraction complete.\n");
  return summary;
}

}  // namespace qarc
