#include "reader/block_source.h"

#include <algorithm>
#include <new>
#include <set>

#include "base/memory.h"
#include "base/environment.h"
#include "format/container.h"
#include "protect/seal_stream.h"
#include "protect/zstd_profile.h"
#include "protect/zstd_stream.h"
#include "reader/index_reader.h"

namespace qarc {

bool rangeWithin(uint64_t offset, uint64_t size, uint64_t blockSize) {
  return offset <= blockSize && size <= blockSize - offset;
}

Error chunkRangeError(const FileEntry& chunk, uint64_t blockSize) {
  return Error(ErrorKind::Corrupt, "chunk range out of bounds: offset " + std::to_string(chunk.DataOffset) + ", size " +
               std::to_string(chunk.DataSize) + ", block of " + std::to_string(blockSize) + " bytes");
}

namespace {

// The kept range of a scratch block that holds all of [offset, offset + size); null when none does.
const PlainBlock::Kept* keptAt(const PlainBlock& block, uint64_t offset, uint64_t size) {
  auto it = std::upper_bound(block.kept.begin(), block.kept.end(), offset,
                             [](uint64_t o, const PlainBlock::Kept& k) { return o < k.begin; });
  if (it == block.kept.begin()) return nullptr;
  --it;
  return offset <= it->end && size <= it->end - offset ? &*it : nullptr;
}

// How far into the scratch file past `base` a scratch block's kept ranges reach.
uint64_t keptExtent(const PlainBlock& block) {
  uint64_t extent = 0;
  for (const PlainBlock::Kept& k : block.kept)
    if (k.end > k.begin) extent = std::max(extent, k.at + (k.end - k.begin));
  return extent;
}

constexpr size_t kPiece = size_t(4) << 20;

// One Zstandard stream over the whole block (not a GlobalCompression the format does not define).
bool global(const MainHeader& header) { return DataCompressionOf(header) == DataCompression::Global; }

// A data-block file of a split set that is missing, no regular file, or unreadable: the set lacks that block.
Error blockNotFound(const std::string& path) { return Error(ErrorKind::NotFound, "data block not found: " + path); }

// Positioned reads at `base` of `file` (which must outlive the reader).
PositionedReader regionAt(const fs::File& file, uint64_t base) {
  return [&file, base](uint64_t at, MutableByteSpan out) { return file.ReadExactAt(base + at, out); };
}

// The blocks a group will load: those of its non-empty chunks, each once.
std::set<uint32_t> blocksOf(const ChunkGroup& group, bool split) {
  std::set<uint32_t> keys;
  for (const FileEntry* chunk : group)
    if (chunk->DataSize > 0) keys.insert(split ? chunk->BlockFileIndex : 0);
  return keys;
}

}  // namespace

// A block's stored bytes: `length` bytes at `offset` of the open `file`.
struct BlockSource::Region {
  std::string path;
  fs::File file;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t key = 0;  // the block's key in the run's maps
};

BlockSource::BlockSource(std::string archivePath, const MainHeader& header, const std::optional<SecretKey>& readKey,
                         std::string scratchDir, uint64_t spillThreshold)
    : archivePath_(std::move(archivePath)),
      header_(header),
      readKey_(readKey),
      scratchDir_(std::move(scratchDir)),
      spillThreshold_(spillThreshold),
      split_(isSplit(header)) {}

void BlockSource::Plan(const std::vector<ChunkGroup>& groups) {
  for (const ChunkGroup& group : groups) {
    for (uint32_t key : blocksOf(group, split_)) ++remainingUses_[key];
    for (const FileEntry* chunk : group) {
      if (chunk->DataSize == 0) continue;
      const uint64_t end = chunk->DataOffset + std::min(chunk->DataSize, UINT64_MAX - chunk->DataOffset);
      uint64_t& need = needed_[BlockKey(*chunk)];
      need = std::max(need, end);
      // Joined at once where it starts within or right after the range before it (the files of a block normally
      // follow each other), as neededRanges would join them: a million files make one range, not a million.
      auto& ranges = ranges_[BlockKey(*chunk)];
      if (!ranges.empty() && chunk->DataOffset >= ranges.back().first && chunk->DataOffset <= ranges.back().second)
        ranges.back().second = std::max(ranges.back().second, end);
      else
        ranges.emplace_back(chunk->DataOffset, end);
    }
  }
}

// The plain ranges of the block that planned chunks cover, in order and joined where they touch; all of it when the
// block was never planned.
std::vector<std::pair<uint64_t, uint64_t>> BlockSource::neededRanges(uint32_t key) {
  auto it = ranges_.find(key);
  if (it == ranges_.end()) return {{0, UINT64_MAX}};
  std::vector<std::pair<uint64_t, uint64_t>> ranges = it->second;
  std::sort(ranges.begin(), ranges.end());
  size_t n = 0;
  for (const auto& r : ranges) {
    if (n > 0 && r.first <= ranges[n - 1].second) ranges[n - 1].second = std::max(ranges[n - 1].second, r.second);
    else ranges[n++] = r;
  }
  ranges.resize(n);
  return ranges;
}

uint64_t BlockSource::NeededBytes(uint32_t blockIndex) const {
  auto it = needed_.find(split_ ? blockIndex : 0);
  return it == needed_.end() ? UINT64_MAX : it->second;  // unplanned: all of it
}

void BlockSource::SetPlainLengths(const std::vector<FileEntry>& entries) {
  for (const FileEntry& e : entries) {
    if (e.DataSize == 0) continue;
    uint64_t& length = plainLength_[BlockKey(e)];
    length = std::max(length, e.DataOffset + std::min(e.DataSize, UINT64_MAX - e.DataOffset));
  }
}

uint64_t BlockSource::plainLength(uint32_t key) const {
  auto it = plainLength_.find(key);
  return it == plainLength_.end() ? 0 : it->second;
}

const Error* PlainBlock::LostIn(uint64_t begin, uint64_t end) const {
  for (const BlockGap& g : gaps)
    if (g.Overlaps(begin, end)) return &g.error;
  return nullptr;
}

const Error* PlainBlock::UnverifiedIn(uint64_t begin, uint64_t end) const {
  for (const BlockGap& g : gaps)
    if (g.Unverified(begin, end)) return &g.error;
  return nullptr;
}

// Pulls the plain bytes of `reader` up to `need` (or its end): `into(at, n)` gives where the next at most `n` bytes,
// at plain offset `at`, are read to, `put(at, bytes)` takes them there. Gaps are noted in `block`, whose size
// becomes the plain offset reached.
template <class Into, class Put>
Status pullPlain(FramedBlockReader& reader, uint64_t need, PlainBlock& block, Into into, Put put) {
  uint64_t at = 0;
  while (at < need) {
    const MutableByteSpan to = into(at, need - at);
    auto piece = reader.Read(to);
    if (!piece) return Forward(piece);
    if (piece->gap) {
      const bool lost = piece->gap->to == BlockGap::kLostToEnd;
      at = lost ? piece->gap->from : std::min(need, piece->gap->to);
      block.gaps.push_back(std::move(*piece->gap));
      if (lost) break;
      continue;
    }
    if (piece->bytes == 0) break;
    if (auto s = put(at, ByteSpan(to.data(), piece->bytes)); !s) return s;
    at += piece->bytes;
  }
  block.size = at;
  return Ok();
}

// The first `need` plain bytes of a compressed block in memory (all of them when it is shorter); decoding stops
// there. Damage leaves gaps (see PlainBlock), whose bytes stay zero.
Result<PlainBlock> BlockSource::decodePrefix(FramedBlockReader reader, uint64_t need, uint64_t bound) {
  PlainBlock block;
  block.inMemory = true;
  if (auto s = TryResize(block.memory, std::min(need, bound)); !s) return Forward(s);
  auto into = [&](uint64_t at, uint64_t n) { return MutableByteSpan(block.memory).subspan(size_t(at), size_t(n)); };
  auto pulled = pullPlain(reader, block.memory.size(), block, into, [](uint64_t, ByteSpan) { return Ok(); });
  if (!pulled) return Forward(pulled);
  block.memory.resize(size_t(block.size));
  return block;
}

void BlockSource::Release(const ChunkGroup& group) {
  for (uint32_t key : blocksOf(group, split_)) {
    auto it = remainingUses_.find(key);
    if (it == remainingUses_.end() || --it->second > 0) continue;
    remainingUses_.erase(it);
    auto cached = cache_.find(key);
    if (cached == cache_.end()) continue;
    if (cached->second) drop(**cached->second);
    cache_.erase(cached);
  }
}

void BlockSource::drop(const PlainBlock& block) {
  if (block.inMemory) memoryHeld_ -= block.memory.size();
  else if (block.path.empty() && scratch_) scratch_->Discard(block.base, keptExtent(block));
}

Result<ChunkRef> BlockSource::Chunk(const FileEntry& chunk) {
  if (chunk.DataSize == 0) return ChunkRef{};
  const uint32_t key = BlockKey(chunk);
  auto it = cache_.find(key);
  if (it == cache_.end()) it = cache_.emplace(key, loadBlock(chunk.BlockFileIndex)).first;
  if (!it->second) return Forward(it->second);
  const auto& block = *it->second;
  const bool lostToEnd = !block->gaps.empty() && block->gaps.back().to == BlockGap::kLostToEnd;
  if (!rangeWithin(chunk.DataOffset, chunk.DataSize, block->size))
    return Fail(lostToEnd ? block->gaps.back().error : chunkRangeError(chunk, block->size));
  if (const Error* lost = block->LostIn(chunk.DataOffset, chunk.DataOffset + chunk.DataSize)) return Fail(*lost);
  if (!block->inMemory && block->path.empty() && !block->sealed && !keptAt(*block, chunk.DataOffset, chunk.DataSize))
    return Fail(ErrorKind::Internal, "chunk outside the planned ranges of its block");
  return ChunkRef{block, chunk.DataOffset, chunk.DataSize};
}

Status BlockSource::Read(const ChunkRef& ref, uint64_t at, MutableByteSpan out) {
  return Read(ref, at, out, open_);
}

Status BlockSource::Read(const ChunkRef& ref, uint64_t at, MutableByteSpan out, OpenBlockFile& open) const {
  const PlainBlock& block = *ref.block;
  const uint64_t offset = ref.offset + at;
  if (block.inMemory) {
    std::copy_n(block.memory.data() + offset, out.size(), out.data());
    return Ok();
  }
  if (block.sealed) return block.sealed->ReadAt(offset, out, open.window);
  if (block.path.empty()) {
    const PlainBlock::Kept* kept = keptAt(block, offset, out.size());
    if (!kept) return Fail(ErrorKind::Internal, "read outside the planned ranges of a block");
    return scratch_->ReadExactAt(block.base + kept->at + (offset - kept->begin), out);
  }
  return readFileAt(block.path, block.base + offset, out, open);
}

Status BlockSource::readFileAt(const std::string& path, uint64_t offset, MutableByteSpan out,
                               OpenBlockFile& open) const {
  if (path != open.path) {
    open.path.clear();
    auto file = fs::File::OpenRead(path);
    if (!file) return Fail(split_ ? blockNotFound(path) : file.error());
    open.file = std::move(*file);
    open.path = path;
  }
  auto s = open.file.ReadExactAt(offset, out);
  if (!s && split_) return Fail(blockNotFound(path));
  return s;
}

// The stored bytes of a block, bounded before anything is read: a data-block file of a split set (it must be a
// regular file), or the data block region of the single container.
Result<BlockSource::Region> BlockSource::storedRegion(uint32_t blockIndex) {
  Region region;
  region.key = split_ ? blockIndex : 0;
  if (split_) {
    auto instead = blockFiles_.find(blockIndex);
    region.path = instead != blockFiles_.end() ? instead->second : DataBlockPath(archivePath_, blockIndex);
    auto notFound = [&] { return Fail(blockNotFound(region.path)); };
    auto info = fs::Stat(region.path);
    if (!info || info->type != fs::FileType::Regular) return notFound();
    auto file = fs::File::OpenRead(region.path);
    if (!file) return notFound();
    auto size = file->Size();
    if (!size) return notFound();
    region.file = std::move(*file);
    region.length = *size;
    return region;
  }
  region.path = archivePath_;
  auto file = fs::File::OpenRead(archivePath_);
  if (!file) return Forward(file);
  auto size = file->Size();
  if (!size) return Forward(size);
  auto extent = DataBlockExtent(header_);
  if (!extent) return Forward(extent);
  if (extent->offset > *size) return Fail(regionPastEndError(extent->offset, *size));
  region.file = std::move(*file);
  region.offset = extent->offset;
  // A container cut short (its tail or footer gone) still gives every file whose stored bytes are all there.
  region.length = std::min(extent->length, *size - extent->offset);
  return region;
}

// Stored bytes -> plain bytes: open the seal, then decompress the whole block under global compression.
Result<std::shared_ptr<const PlainBlock>> BlockSource::loadBlock(uint32_t blockIndex) {
  auto stored = storedRegion(blockIndex);
  if (!stored) return Forward(stored);
  const bool transformed = IsSealed(header_) || global(header_);
  if (!transformed) {  // read where it lies
    auto block = std::make_shared<PlainBlock>();
    block->path = stored->path;
    block->base = stored->offset;
    block->size = stored->length;
    return std::shared_ptr<const PlainBlock>(block);
  }
  const uint64_t limit = spillThreshold_;
  if (stored->length <= limit && memoryHeld_ + stored->length <= 2 * limit) return loadInMemory(*stored);
  return loadStreaming(*stored);
}

Result<std::shared_ptr<const PlainBlock>> BlockSource::loadInMemory(const Region& stored) {
  auto block = std::make_shared<PlainBlock>();
  block->inMemory = true;
  if (auto s = TryResize(block->memory, stored.length); !s) return Forward(s);
  if (auto s = stored.file.ReadExactAt(stored.offset, block->memory); !s)
    return Fail(split_ ? blockNotFound(stored.path) : s.error());
  if (IsSealed(header_)) {
    auto opened = DecryptAESGCM(block->memory, *readKey_);
    if (!opened) return Forward(opened);
    block->memory = std::move(*opened);
  }
  if (global(header_)) {
    // Decoded only as far as the furthest byte that a chunk needs.
    const uint64_t limit = spillThreshold_;
    const uint64_t need = NeededBytes(stored.key);
    const uint64_t bound = ZstdDecompressedBound(block->memory);
    const uint64_t want = std::min(bound, need);
    const uint64_t length = plainLength(stored.key);
    if (want > limit || memoryHeld_ + want > 2 * limit) {
      auto spilled = decodeToScratch(FramedBlockReader(block->memory, length), stored.key);
      if (!spilled) return Forward(spilled);
      return std::shared_ptr<const PlainBlock>(std::make_shared<PlainBlock>(std::move(*spilled)));
    }
    auto plain = decodePrefix(FramedBlockReader(block->memory, length), need, bound);
    if (!plain) return Forward(plain);
    block->memory = std::move(plain->memory);
    block->gaps = std::move(plain->gaps);
  }
  block->size = block->memory.size();
  memoryHeld_ += block->size;
  return std::shared_ptr<const PlainBlock>(block);
}

Result<std::shared_ptr<const PlainBlock>> BlockSource::loadStreaming(Region& stored) {
  PlainBlock block;
  if (!IsSealed(header_)) {
    auto plain = decodeToScratch(FramedBlockReader(regionAt(stored.file, stored.offset), stored.length,
                                                   plainLength(stored.key)),
                                 stored.key);
    if (!plain) return Forward(plain);
    block = std::move(*plain);
  } else {
    auto sealed = openSealed(stored);
    if (!sealed) return Forward(sealed);
    if (global(header_)) {
      auto plain = decodeToScratch(FramedBlockReader(SealedRanges::ReaderOf(*sealed), (*sealed)->PlainSize(),
                                                     plainLength(stored.key)),
                                   stored.key);
      if (!plain) return Forward(plain);
      block = std::move(*plain);
    } else {
      block.sealed = std::move(*sealed);
      block.size = block.sealed->PlainSize();
    }
  }
  return std::shared_ptr<const PlainBlock>(std::make_shared<PlainBlock>(std::move(block)));
}

Result<FramedBlockReader> BlockSource::GlobalBlockReader(uint32_t key) {
  auto stored = storedRegion(key);
  if (!stored) return Forward(stored);
  const uint64_t length = plainLength(key);
  if (!IsSealed(header_)) {
    auto file = std::make_shared<fs::File>(std::move(stored->file));
    const uint64_t base = stored->offset;
    return FramedBlockReader([file, base](uint64_t at, MutableByteSpan out) { return file->ReadExactAt(base + at, out); },
                             stored->length, length);
  }
  if (stored->length <= spillThreshold_) {
    Bytes sealed;
    if (auto s = TryResize(sealed, stored->length); !s) return Forward(s);
    if (auto s = stored->file.ReadExactAt(stored->offset, sealed); !s)
      return Fail(split_ ? blockNotFound(stored->path) : s.error());
    auto opened = DecryptAESGCM(sealed, *readKey_);
    if (!opened) return Forward(opened);
    auto plain = std::make_shared<Bytes>(std::move(*opened));
    const uint64_t size = plain->size();
    return FramedBlockReader(
        [plain](uint64_t at, MutableByteSpan out) -> Status {
          std::copy_n(plain->data() + at, out.size(), out.data());
          return Ok();
        },
        size, length);
  }
  auto sealed = openSealed(*stored);
  if (!sealed) return Forward(sealed);
  return FramedBlockReader(SealedRanges::ReaderOf(*sealed), (*sealed)->PlainSize(), length);
}

Status BlockSource::scratchReady() {
  if (scratch_) return Ok();
  auto file = fs::File::CreateSpill(scratchDir_);
  if (!file) return Forward(file);
  scratch_ = std::move(*file);
  return Ok();
}

// Decodes the plain bytes of `reader` as far as the planned chunks of block `key` reach, and stores the ranges they
// cover in the scratch file, back to back (a gap's bytes are never written). What the decoder produced around
// damage is kept for the files that lie wholly outside it.
Result<PlainBlock> BlockSource::decodeToScratch(FramedBlockReader reader, uint32_t key) {
  if (auto s = scratchReady(); !s) return Forward(s);
  PlainBlock block;
  block.base = scratchEnd_;
  uint64_t packed = 0;
  for (const auto& [begin, end] : neededRanges(key)) {
    block.kept.push_back({begin, end, packed});
    packed += end - begin;
  }
  size_t next = 0;  // the first kept range that does not end before the bytes being put
  auto put = [&](uint64_t at, ByteSpan data) -> Status {
    const uint64_t end = at + data.size();
    while (next < block.kept.size() && block.kept[next].end <= at) ++next;
    for (size_t k = next; k < block.kept.size() && block.kept[k].begin < end; ++k) {
      const PlainBlock::Kept& r = block.kept[k];
      const uint64_t from = std::max(at, r.begin), to = std::min(end, r.end);
      if (auto s = scratch_->WriteAt(block.base + r.at + (from - r.begin), data.subspan(size_t(from - at), size_t(to - from)));
          !s)
        return s;
    }
    return Ok();
  };
  Bytes buffer(kPiece);
  auto into = [&](uint64_t, uint64_t n) { return MutableByteSpan(buffer).first(size_t(std::min<uint64_t>(n, kPiece))); };
  Status s = pullPlain(reader, NeededBytes(key), block, into, put);
  // Nothing lies past the plain bytes reached; the space of the kept ranges before that is the block's, whether or
  // not the decoder gave their bytes.
  for (PlainBlock::Kept& k : block.kept) k.end = std::max(k.begin, std::min(k.end, block.size));
  scratchEnd_ = block.base + keptExtent(block);
  if (!s) {
    drop(block);
    return Forward(s);
  }
  return block;
}

// The sealed stored bytes, their tag verified in one pass, to be read where they lie; the region's file goes with
// them.
Result<std::shared_ptr<const SealedRanges>> BlockSource::openSealed(Region& stored) const {
  auto file = std::make_shared<fs::File>(std::move(stored.file));
  const uint64_t base = stored.offset;
  auto sealed = SealedRanges::Open(
      [file, base](uint64_t at, MutableByteSpan out) { return file->ReadExactAt(base + at, out); }, stored.length,
      *readKey_);
  if (!sealed) return Forward(sealed);
  return std::make_shared<const SealedRanges>(std::move(*sealed));
}

}  // namespace qarc
