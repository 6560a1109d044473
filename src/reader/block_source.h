// The stored bytes of chunks for one extraction run.
//
// Each data block is read, opened and (with global compression) decompressed at most once per run and kept only
// while later groups still need it: the run announces every group up front (Plan), and each group, once done,
// gives back its claim on the blocks it used (Release). A single container has one data block, whatever the
// chunks' BlockFileIndex says.
//
// Memory stays bounded whatever the archive's size: a block's plain bytes are held in memory only while they fit
// the run's spill threshold (SpillThreshold(), twice that for all blocks held at once). Larger ones are read where they
// lie when they need no transformation (a single container's data block that is neither sealed nor globally
// compressed, an unsealed data-block file of per-file mode). A large sealed block is read where it lies too: its
// tag is verified in one streaming pass, then only the ranges the chunks need are decrypted (protect/sealed_ranges.h).
// A large globally compressed block is decompressed in one streaming pass, and of its plain bytes only the ranges
// that planned chunks cover go into a scratch file in the destination directory (unlinked at once, so it vanishes
// on every way out); the rest is passed over. A sealed block's tag is verified before any of its plain bytes are
// used.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/fs.h"
#include "format/file_entry.h"
#include "format/header.h"
#include "base/byte_stream.h"
#include "protect/seal.h"
#include "protect/sealed_ranges.h"
#include "protect/zstd_decoder.h"
#include "protect/zstd_frames.h"
#include "reader/file_groups.h"

namespace qarc {

// Where a block's plain bytes are: in memory, in a sealed block read where it lies (`sealed`), or `size` bytes at
// `base` of a file (the archive, a data-block file, or the run's scratch file when `path` is empty).
struct PlainBlock {
  bool inMemory = false;
  Bytes memory;
  std::shared_ptr<const SealedRanges> sealed;
  std::string path;
  uint64_t base = 0;
  uint64_t size = 0;
  // In the scratch file: the plain ranges kept, in order, each [begin, end) stored at base + at; plain bytes outside
  // them were never stored.
  struct Kept {
    uint64_t begin = 0, end = 0, at = 0;
  };
  std::vector<Kept> kept;
  // Set when decompression failed (protect/zstd_frames.h): the plain bytes passed over, in order; the last gap may
  // reach to the end, and `size` then ends where it begins. Chunks that overlap a gap fail with its error; chunks
  // in the unverified bytes before a gap may still be right (each file's CRC-32 decides), chunks beyond `size` fail
  // with the last gap's error.
  std::vector<BlockGap> gaps;

  // The error of the first gap that [begin, end) overlaps, or of the gap before which its bytes were handed out
  // unverified; null when none.
  const Error* LostIn(uint64_t begin, uint64_t end) const;
  const Error* UnverifiedIn(uint64_t begin, uint64_t end) const;
};

// A chunk's bytes: `size` bytes at `offset` of `block` (no block for a zero-length chunk).
struct ChunkRef {
  std::shared_ptr<const PlainBlock> block;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// A data-block file read by path, kept open for the next read of the same file, and the stretch of a sealed block
// decrypted last.
struct OpenBlockFile {
  std::string path;
  fs::File file;
  SealedRanges::Window window;
};

class BlockSource {
 public:
  // `archivePath` as the user gave it (data-block files are named after it); `readKey` present when sealed;
  // `scratchDir` is where scratch files go (the destination directory); `spillThreshold` is the run's
  // (base/environment.h).
  BlockSource(std::string archivePath, const MainHeader& header, const std::optional<SecretKey>& readKey,
              std::string scratchDir, uint64_t spillThreshold);

  // The run's spill threshold: what a block, or a file restored from it, may hold in memory.
  uint64_t SpillThreshold() const { return spillThreshold_; }

  // Block `blockIndex` of a split set is read from `path` instead of its own file (a copy rebuilt from the set's
  // recovery files); call before any chunk is asked for.
  void UseBlockFile(uint32_t blockIndex, std::string path) { blockFiles_[blockIndex] = std::move(path); }

  // Counts, for every block, the groups that will ask for it.
  void Plan(const std::vector<ChunkGroup>& groups);
  // The plain length of each block as the whole index gives it (the furthest end of its entries), by which the
  // frames after damage in a globally compressed block are placed from the block's end.
  void SetPlainLengths(const std::vector<FileEntry>& entries);

  // Loads the chunk's block when needed and checks that the chunk lies within it.
  Result<ChunkRef> Chunk(const FileEntry& chunk);
  // Reads `out.size()` bytes at `at` of the chunk.
  Status Read(const ChunkRef& ref, uint64_t at, MutableByteSpan out);
  // The same through `open` instead of the source's own open file. Calls with different `open` may run at once,
  // beside one thread that holds the only access to the other members (Chunk, Release, ...): a ref's block stays
  // as it is while the ref is held and its group is not released.
  Status Read(const ChunkRef& ref, uint64_t at, MutableByteSpan out, OpenBlockFile& open) const;

  // The plain bytes of the block that the planned chunks reach (their furthest end; all of a block never planned):
  // a globally compressed block is decoded that far and no further.
  uint64_t NeededBytes(uint32_t blockIndex) const;

  // The group is done: blocks that no later group needs are dropped.
  void Release(const ChunkGroup& group);

  // The key of the chunk's block in the run: its BlockFileIndex in a split set, 0 in a single container.
  uint32_t BlockKey(const FileEntry& chunk) const { return split_ ? chunk.BlockFileIndex : 0; }

  // The plain bytes of a globally compressed block (by its key), to be pulled in order without being kept: a
  // sealed block is authenticated first (in memory when small, else in a pass of its own). Fails with the
  // error that loading the block would give; bytes pulled before a decoder fault are unchecked, as in a block
  // damaged part-way, and reading goes on after damage where it can (protect/zstd_frames.h).
  Result<FramedBlockReader> GlobalBlockReader(uint32_t key = 0);

 private:
  struct Region;
  Result<std::shared_ptr<const PlainBlock>> loadBlock(uint32_t blockIndex);
  Result<Region> storedRegion(uint32_t blockIndex);
  Result<std::shared_ptr<const PlainBlock>> loadInMemory(const Region& stored);
  Result<std::shared_ptr<const PlainBlock>> loadStreaming(Region& stored);
  Result<PlainBlock> decodeToScratch(FramedBlockReader reader, uint32_t key);
  std::vector<std::pair<uint64_t, uint64_t>> neededRanges(uint32_t key);
  static Result<PlainBlock> decodePrefix(FramedBlockReader reader, uint64_t need, uint64_t bound);
  uint64_t plainLength(uint32_t key) const;
  Result<std::shared_ptr<const SealedRanges>> openSealed(Region& stored) const;
  Status readFileAt(const std::string& path, uint64_t offset, MutableByteSpan out, OpenBlockFile& open) const;
  Status scratchReady();
  void drop(const PlainBlock& block);

  std::string archivePath_;
  MainHeader header_;
  const std::optional<SecretKey>& readKey_;
  std::string scratchDir_;
  uint64_t spillThreshold_;
  bool split_;
  std::unordered_map<uint32_t, std::string> blockFiles_;  // UseBlockFile's
  std::unordered_map<uint32_t, size_t> remainingUses_;
  std::unordered_map<uint32_t, uint64_t> needed_;  // per block: the furthest end of a planned chunk
  std::unordered_map<uint32_t, std::vector<std::pair<uint64_t, uint64_t>>> ranges_;  // per block: planned [begin, end)
  std::unordered_map<uint32_t, uint64_t> plainLength_;  // per block: the furthest end of any entry
  std::unordered_map<uint32_t, Result<std::shared_ptr<const PlainBlock>>> cache_;  // failures are kept too
  uint64_t memoryHeld_ = 0;
  // The run's scratch file, appended to; dropped blocks give their space back.
  std::optional<fs::File> scratch_;
  uint64_t scratchEnd_ = 0;
  // The last file read by path, kept open.
  OpenBlockFile open_;
};

// Overflow-safe: does [offset, offset + size) lie within `blockSize` bytes?
bool rangeWithin(uint64_t offset, uint64_t size, uint64_t blockSize);

// "chunk range out of bounds: offset %d, size %d, block of %d bytes"
Error chunkRangeError(const FileEntry& chunk, uint64_t blockSize);

}  // namespace qarc
