#include "reader/restore_file.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/memory.h"
#include "base/environment.h"
#include "format/container.h"
#include "format/crc32.h"
#include "reader/dest_path.h"
#include "reader/restore_kinds.h"

namespace qarc {
namespace {

constexpr uint32_t kDefaultFileMode = 0644;
// Files that decompress to more than this are written in pieces.
constexpr uint64_t kWholeFileLimit = uint64_t(4) << 20;

// The file's stored bytes: its chunks, each loaded and bounded in order (the first failure is the file's).
struct StoredChunks {
  std::vector<ChunkRef> refs;
  uint64_t size = 0;
};

Result<StoredChunks> locateChunks(const ChunkGroup& chunks, BlockSource& blocks) {
  StoredChunks stored;
  for (const FileEntry* chunk : chunks) {
    auto ref = blocks.Chunk(*chunk);
    if (!ref) return Forward(ref);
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
    if (auto s = TryResize(joined, stored.size); !s) return Forward(s);
  }
  uint64_t at = 0;
  for (const ChunkRef& ref : stored.refs) {
    if (auto s = blocks.Read(ref, 0, MutableByteSpan(joined.data() + at, size_t(ref.size)), open); !s)
      return Forward(s);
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
    if (auto s = blocks.Read(ref, at, out.first(n), open); !s) return Forward(s);
    at += n;
    return n;
  };
}

bool perFileCompressed(const RestoreContext& run, const FileEntry& firstChunk) {
  return DataCompressionOf(run.header) == DataCompression::PerFile && firstChunk.Compression == 1;
}

// The content's checksum.
Status verifiedChecksum(const FileEntry& firstChunk, uint32_t crc, RestoreContext& run) {
  if (crc != firstChunk.Checksum) {
    // Hit by the damage that stopped its frame's decoder later on: the decoder's error, as for the files it lost.
    if (run.damage) return Fail(*run.damage);
    run.checksumFailed = true;
    return Fail(ErrorKind::Corrupt, "checksum mismatch for file " + firstChunk.OriginalFilename);
  }
  return Ok();
}

// The checks after the content is known: checksum, destination path, parent directories.
Result<Target> verifiedDestination(const FileEntry& firstChunk, uint32_t crc, RestoreContext& run) {
  if (auto s = verifiedChecksum(firstChunk, crc, run); !s) return Forward(s);
  auto relative = destinationRelative(firstChunk.Path);
  if (!relative) return Forward(relative);
  run.time = {};
  if (run.restoreTimes) {
    std::tie(run.time.seconds, run.time.nanoseconds) = TimeOf(firstChunk);
    run.time.failure = run.dirs.Seams().timeFailure;  // a file system that keeps no times, in tests
  }
  run.time.meta = MetaOf(firstChunk, run.restoreOwners);
  run.time.warnings = run.metaWarnings;
  return run.dirs.Place(*relative, kDirMode);
}

// Stored bytes that are the file itself, more of them than the file declares.
Error sizeExceeded(const FileEntry& firstChunk) {
  return Error(ErrorKind::Corrupt, "file data exceeds its declared size of " + std::to_string(firstChunk.UncompressedSize) + " bytes");
}

uint32_t filePerm(const FileEntry& firstChunk) {
  return firstChunk.Permissions != 0 ? (firstChunk.Permissions & 0777u) : kDefaultFileMode;
}

// The file's bytes from its stored bytes held in memory: decompressed into `plain` when the file was compressed by
// itself, else the stored bytes themselves.
Result<ByteSpan> plainInMemory(const FileEntry& firstChunk, ByteSpan stored, Bytes& plain, RestoreContext& run) {
  if (!perFileCompressed(run, firstChunk)) return stored;
  return run.decoder.DecompressInto(stored, plain, firstChunk.UncompressedSize);
}

// The checks and the write of a whole file held in memory.
Status writeInMemory(const FileEntry& firstChunk, ByteSpan data, uint32_t crc, RestoreContext& run) {
  if (run.verifyOnly) return verifiedChecksum(firstChunk, crc, run);
  auto target = verifiedDestination(firstChunk, crc, run);
  if (!target) return Forward(target);
  return WriteFileAt(*target, data, filePerm(firstChunk), run.time);
}

// Whole file in memory: small stored bytes that also decompress to little.
Status restoreInMemory(const ChunkGroup& chunks, ByteSpan stored, RestoreContext& run) {
  const FileEntry& firstChunk = *chunks.front();
  auto data = plainInMemory(firstChunk, stored, run.plain, run);
  if (!data) return Forward(data);
  return writeInMemory(firstChunk, *data, Crc32Compute(*data), run);
}

// A file's stored bytes for streaming: pulled from `read`, or read where they lie in `memory` when it is null.
struct StoredStream {
  const ByteReader* read = nullptr;
  ByteSpan memory;
};

// Streams the stored bytes (decompressed when the file was compressed by itself) into a temporary file in the
// destination directory, computing the CRC-32 on the way; the file goes into place only when all checks pass.
Status restoreStreaming(const ChunkGroup& chunks, const StoredStream& input, RestoreContext& run) {
  const FileEntry& firstChunk = *chunks.front();
  std::optional<fs::AtomicFile> file;
  if (!run.verifyOnly) {
    auto root = run.dirs.Root();
    if (!root) return Forward(root);
    auto made = fs::AtomicFile::CreateAt(**root, run.destDir, filePerm(firstChunk));
    if (!made) return Forward(made);
    file.emplace(std::move(*made));
  }
  uint32_t crc = 0;
  // A file stored with holes gets them back: its pages of zeros are seeked over, its size set at the end.
  const bool holes = file && firstChunk.Extras.get() && firstChunk.Extras.get()->sparse;
  uint64_t written = 0;
  ByteSink sink = [&](ByteSpan data) -> Status {
    crc = Crc32Update(crc, data);
    if (run.progress) {
      run.progress->Advance(data.size());
      run.progressed += data.size();
    }
    if (holes) return fs::WriteLeavingHoles(file->file(), written, data);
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
      if (!n) return Forward(n);
      if (*n == 0) break;
      total += *n;
      if (total > firstChunk.UncompressedSize) return Fail(sizeExceeded(firstChunk));
      if (auto s = sink(ByteSpan(buffer.data(), *n)); !s) return s;
    }
  }
  if (!streamed) return streamed;
  if (run.verifyOnly) return verifiedChecksum(firstChunk, crc, run);
  if (holes)
    if (auto s = file->file().Resize(written); !s) return s;
  auto target = verifiedDestination(firstChunk, crc, run);
  if (!target) return Forward(target);
  run.time.ApplyTo(file->file());
  return CommitStreamed(*file, *target, !(run.time.meta && run.time.meta->mode));
}

// The most stored bytes a file is joined from in memory; more stream.
uint64_t joinLimit(const StoredChunks& stored, const RestoreContext& run, bool decodingAhead) {
  const uint64_t limit = run.blocks.SpillThreshold();
  // A check writes nothing: stored bytes not in memory already stream once they are more than a few MiB, so that
  // each checking (or decoding) thread holds small buffers only.
  const bool inPlace = stored.refs.size() == 1 && stored.refs[0].block->inMemory;
  return (run.verifyOnly || decodingAhead) && !inPlace ? std::min(limit, kWholeFileLimit) : limit;
}

// Whether a file of stored bytes `joined` (all of them, in memory) streams for its decompressed size.
bool decompressesLarge(const RestoreContext& run, const FileEntry& firstChunk, ByteSpan joined) {
  return perFileCompressed(run, firstChunk) &&
         ZstdDecompressedBound(joined) > std::min(run.blocks.SpillThreshold(), kWholeFileLimit);
}

// The file from its located stored bytes: streamed when they or their decompressed form are large, else in memory.
Status restoreFromStored(const ChunkGroup& chunks, const StoredChunks& stored, RestoreContext& run) {
  const FileEntry& firstChunk = *chunks.front();
  if (!perFileCompressed(run, firstChunk) && stored.size > firstChunk.UncompressedSize)
    return Fail(sizeExceeded(firstChunk));
  size_t index = 0;
  uint64_t at = 0;
  if (stored.size > joinLimit(stored, run, false)) {
    const ByteReader read = chunkReader(stored, run.blocks, run.open, index, at);
    return restoreStreaming(chunks, {&read, {}}, run);
  }

  auto joined = joinChunks(stored, run.blocks, run.open, run.joined);
  if (!joined) return Forward(joined);
  // A file that decompresses to more than a few MiB streams through reused buffers: a whole-file buffer costs a
  // page fault per 4 KiB of fresh memory, more than decoding its contents.
  if (decompressesLarge(run, firstChunk, *joined)) return restoreStreaming(chunks, {nullptr, *joined}, run);
  return restoreInMemory(chunks, *joined, run);
}

// The file's chunks located in their blocks (under the run's lock when the block source is shared), and the
// damage known over them in `run.damage`.
Result<StoredChunks> locate(const ChunkGroup& chunks, RestoreContext& run) {
  std::unique_lock<std::mutex> locked;
  if (run.blockLock) locked = std::unique_lock(*run.blockLock);
  auto stored = locateChunks(chunks, run.blocks);
  if (locked) locked.unlock();
  if (!stored) return stored;
  run.damage = nullptr;
  for (const ChunkRef& ref : stored->refs)
    if (const Error* e = ref.block->UnverifiedIn(ref.offset, ref.offset + ref.size)) run.damage = e;
  return stored;
}

}  // namespace

Status RestoreFile(const ChunkGroup& chunks, RestoreContext& run) {
  auto stored = locate(chunks, run);
  if (!stored) return Forward(stored);
  return restoreFromStored(chunks, *stored, run);
}

DecodedFile DecodeAhead(const ChunkGroup& chunks, RestoreContext& run, Bytes reuse) {
  DecodedFile file;
  file.plain = std::move(reuse);
  auto stored = locate(chunks, run);
  file.damage = run.damage;
  file.ahead = true;
  if (!stored) {
    file.status = Forward(stored);
    return file;
  }
  const FileEntry& firstChunk = *chunks.front();
  if (!perFileCompressed(run, firstChunk) && stored->size > firstChunk.UncompressedSize) {
    file.status = Fail(sizeExceeded(firstChunk));
    return file;
  }
  file.ahead = false;
  if (stored->size > joinLimit(*stored, run, true)) return file;
  auto joined = joinChunks(*stored, run.blocks, run.open, run.joined);
  if (!joined) {
    file.ahead = true;
    file.status = Forward(joined);
    return file;
  }
  if (decompressesLarge(run, firstChunk, *joined)) return file;
  file.ahead = true;
  auto data = plainInMemory(firstChunk, *joined, file.plain, run);
  if (!data) {
    file.status = Forward(data);
    return file;
  }
  // Bytes joined in the thread's own buffer leave with the file; the buffer given back takes its place.
  if (data->data() == run.joined.data()) {
    std::swap(file.plain, run.joined);
    data = ByteSpan(file.plain.data(), data->size());
  }
  file.view = *data;
  file.crc = Crc32Compute(file.view);
  return file;
}

Status WriteDecoded(const ChunkGroup& chunks, const DecodedFile& file, RestoreContext& run) {
  if (!file.status) return file.status;
  run.damage = file.damage;
  return writeInMemory(*chunks.front(), file.view, file.crc, run);
}

Status RestoreFromReader(const ChunkGroup& chunks, const ByteReader& read, uint64_t size, RestoreContext& run) {
  if (size > chunks.front()->UncompressedSize) return Fail(sizeExceeded(*chunks.front()));
  if (size > std::min(run.blocks.SpillThreshold(), kWholeFileLimit)) return restoreStreaming(chunks, {&read, {}}, run);
  if (auto s = TryResize(run.joined, size); !s) return s;
  for (size_t at = 0; at < size;) {
    auto n = read(MutableByteSpan(run.joined.data() + at, size_t(size) - at));
    if (!n) return Forward(n);
    at += *n;
  }
  return restoreInMemory(chunks, run.joined, run);
}

}  // namespace qarc
