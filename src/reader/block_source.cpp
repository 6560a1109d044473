#include "reader/block_source.h"

#include <new>
#include <set>

#include "protect/zstd_profile.h"
#include "reader/index_reader.h"

namespace qarc {

bool rangeWithin(uint64_t offset, uint64_t size, uint64_t blockSize) {
  return offset <= blockSize && size <= blockSize - offset;
}

Error chunkRangeError(const FileEntry& chunk, uint64_t blockSize) {
  return Error("chunk range out of bounds: offset " + std::to_string(chunk.DataOffset) + ", size " +
               std::to_string(chunk.DataSize) + ", block of " + std::to_string(blockSize) + " bytes");
}

namespace {

Error outOfMemory() { return Error("out of memory"); }

// The blocks a group will load: those of its non-empty chunks, each once.
std::set<uint32_t> blocksOf(const ChunkGroup& group, bool split) {
  std::set<uint32_t> keys;
  for (const FileEntry* chunk : group)
    if (chunk->DataSize > 0) keys.insert(split ? chunk->BlockFileIndex : 0);
  return keys;
}

}  // namespace

BlockSource::BlockSource(std::string archivePath, const MainHeader& header, const std::optional<SecretKey>& readKey)
    : archivePath_(std::move(archivePath)),
      header_(header),
      readKey_(readKey),
      split_(isSplit(header)),
      direct_(!split_ && header.EncryptionMode == 0 && header.GlobalCompression != 1) {}

void BlockSource::Plan(const std::vector<ChunkGroup>& groups) {
  if (direct_) return;
  for (const ChunkGroup& group : groups)
    for (uint32_t key : blocksOf(group, split_)) ++remainingUses_[key];
}

void BlockSource::Release(const ChunkGroup& group) {
  if (direct_) return;
  for (uint32_t key : blocksOf(group, split_)) {
    auto it = remainingUses_.find(key);
    if (it == remainingUses_.end() || --it->second > 0) continue;
    remainingUses_.erase(it);
    cache_.erase(key);
  }
}

Result<ByteSpan> BlockSource::ChunkBytes(const FileEntry& chunk, Bytes& scratch) {
  if (chunk.DataSize == 0) return ByteSpan();
  if (direct_) return readDirect(chunk, scratch);
  const uint32_t key = blockKey(chunk);
  auto it = cache_.find(key);
  if (it == cache_.end()) it = cache_.emplace(key, loadBlock(chunk.BlockFileIndex)).first;
  if (!it->second) return Fail(it->second.error());
  const Bytes& block = *it->second;
  if (!rangeWithin(chunk.DataOffset, chunk.DataSize, block.size())) return Fail(chunkRangeError(chunk, block.size()));
  return ByteSpan(block).subspan(static_cast<size_t>(chunk.DataOffset), static_cast<size_t>(chunk.DataSize));
}

// Stored bytes -> plain bytes: open the seal, then decompress the whole block under global compression.
Result<Bytes> BlockSource::loadBlock(uint32_t blockIndex) {
  auto stored = split_ ? readSplitBlock(blockIndex) : readSingleBlock();
  if (!stored) return stored;
  if (header_.EncryptionMode != 0) {
    auto opened = DecryptAESGCM(*stored, *readKey_);
    if (!opened) return Fail(opened.error());
    *stored = std::move(*opened);
  }
  if (header_.GlobalCompression == 1) return ZstdDecompress(*stored);
  return stored;
}

Result<Bytes> BlockSource::readSplitBlock(uint32_t blockIndex) {
  std::string blockPath = DataBlockPath(archivePath_, blockIndex);
  auto data = fs::ReadFile(blockPath);
  if (!data) return Fail("data block not found: " + blockPath);
  return data;
}

Result<Bytes> BlockSource::readSingleBlock() {
  auto file = fs::File::OpenRead(archivePath_);
  if (!file) return Fail(file.error());
  auto size = file->Size();
  if (!size) return Fail(size.error());
  auto extent = DataBlockExtent(header_);
  if (!extent) return Fail(extent.error());
  if (header_.FECDataOffset > *size) return Fail(regionPastEndError(extent->offset, *size));
  Bytes block;
  try {
    block.resize(static_cast<size_t>(extent->length));
  } catch (const std::bad_alloc&) {
    return Fail(outOfMemory());
  }
  if (auto s = file->ReadExactAt(extent->offset, block); !s) return Fail(s.error());
  return block;
}

// The container is opened and its data block bounded once per run; the outcome is kept for every later chunk.
Status BlockSource::openDirect() {
  auto file = fs::File::OpenRead(archivePath_);
  if (!file) return Fail(file.error());
  auto size = file->Size();
  if (!size) return Fail(size.error());
  auto extent = DataBlockExtent(header_);
  if (!extent) return Fail(extent.error());
  if (header_.FECDataOffset > *size) return Fail(regionPastEndError(extent->offset, *size));
  container_ = std::move(*file);
  extent_ = *extent;
  return Ok();
}

Result<ByteSpan> BlockSource::readDirect(const FileEntry& chunk, Bytes& scratch) {
  if (!directState_) directState_ = openDirect();
  if (!*directState_) return Fail(directState_->error());
  if (!rangeWithin(chunk.DataOffset, chunk.DataSize, extent_.length)) return Fail(chunkRangeError(chunk, extent_.length));
  try {
    scratch.clear();  // no copy of the previous contents on growth
    scratch.resize(static_cast<size_t>(chunk.DataSize));
  } catch (const std::bad_alloc&) {
    return Fail(outOfMemory());
  }
  if (auto s = container_.ReadExactAt(extent_.offset + chunk.DataOffset, scratch); !s) return Fail(s.error());
  return ByteSpan(scratch);
}

}  // namespace qarc
