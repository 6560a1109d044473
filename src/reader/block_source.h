// The stored bytes of chunks for one extraction run.
//
// Each data block is read, opened and (with global compression) decompressed at most once per run and kept only
// while later groups still need it: the run announces every group up front (Plan), and each group, once done,
// gives back its claim on the blocks it used (Release). A single container has one data block, whatever the
// chunks' BlockFileIndex says; when it is neither sealed nor globally compressed, each chunk is read straight from
// the container with one positioned read instead of loading the whole block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/fs.h"
#include "format/file_entry.h"
#include "format/header.h"
#include "protect/seal.h"

namespace qarc {

using ChunkGroup = std::vector<const FileEntry*>;

class BlockSource {
 public:
  // `archivePath` as the user gave it (data-block files are named after it); `readKey` present when sealed.
  BlockSource(std::string archivePath, const MainHeader& header, const std::optional<SecretKey>& readKey);

  // Counts, for every block, the groups that will ask for it.
  void Plan(const std::vector<ChunkGroup>& groups);

  // The chunk's DataSize bytes at DataOffset of its block's plain bytes. The span points into a cached block or
  // into `scratch`, and stays valid until the next call with the same scratch or the next Release. A zero-length
  // chunk is empty without its block being loaded.
  Result<ByteSpan> ChunkBytes(const FileEntry& chunk, Bytes& scratch);

  // The group is done: blocks that no later group needs are dropped.
  void Release(const ChunkGroup& group);

 private:
  uint32_t blockKey(const FileEntry& chunk) const { return split_ ? chunk.BlockFileIndex : 0; }
  Result<Bytes> loadBlock(uint32_t blockIndex);
  Result<Bytes> readSplitBlock(uint32_t blockIndex);
  Result<Bytes> readSingleBlock();
  Status openDirect();
  Result<ByteSpan> readDirect(const FileEntry& chunk, Bytes& scratch);

  std::string archivePath_;
  MainHeader header_;
  const std::optional<SecretKey>& readKey_;
  bool split_;
  bool direct_;  // single container, neither sealed nor globally compressed
  std::unordered_map<uint32_t, size_t> remainingUses_;
  std::unordered_map<uint32_t, Result<Bytes>> cache_;  // failures are kept too: a block fails the same way again
  // Direct reads: the container, opened once, and the data block's extent, or why it can't be read.
  std::optional<Status> directState_;
  fs::File container_;
  Extent extent_;
};

// Overflow-safe: does [offset, offset + size) lie within `blockSize` bytes?
bool rangeWithin(uint64_t offset, uint64_t size, uint64_t blockSize);

// "chunk range out of bounds: offset %d, size %d, block of %d bytes"
Error chunkRangeError(const FileEntry& chunk, uint64_t blockSize);

}  // namespace qarc
