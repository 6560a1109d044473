#include "writer/split_writer.h"

#include <algorithm>
#include <new>

#include "base/fs.h"
#include "base/random.h"
#include "format/header.h"
#include "protect/zstd_profile.h"
#include "writer/container_parts.h"
#include "writer/create.h"

namespace qarc {
namespace {

// The plain bytes of the block being filled, kept as views into the stored data: pieces that follow one another in
// memory are merged, so a block cut from consecutive entries is one view and is never copied.
class BlockBuffer {
 public:
  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::vector<ByteSpan>& pieces() const { return pieces_; }
  void append(ByteSpan piece) {
    if (piece.empty()) return;
    if (!pieces_.empty() && pieces_.back().data() + pieces_.back().size() == piece.data()) {
      pieces_.back() = ByteSpan(pieces_.back().data(), pieces_.back().size() + piece.size());
    } else {
      pieces_.push_back(piece);
    }
    size_ += piece.size();
  }
  void clear() {
    pieces_.clear();
    size_ = 0;
  }

 private:
  std::vector<ByteSpan> pieces_;
  uint64_t size_ = 0;
};

// One view of all pieces; copies into `scratch` only when there are several.
ByteSpan joined(const std::vector<ByteSpan>& pieces, Bytes& scratch) {
  if (pieces.empty()) return {};
  if (pieces.size() == 1) return pieces.front();
  for (ByteSpan p : pieces) scratch.insert(scratch.end(), p.begin(), p.end());
  return scratch;
}

Status checkEntryRanges(const std::vector<FileEntry>& entries, const Bytes& combinedData) {
  for (const FileEntry& e : entries) {
    if (e.DataOffset > combinedData.size() || e.DataSize > combinedData.size() - e.DataOffset)
      return Fail("stored data of '" + e.Path + "' lies outside the data buffer");
  }
  return Ok();
}

Status writeSplit(const std::string& outputFilePath, const std::vector<FileEntry>& originalFileIndex,
                  const Bytes& combinedData, const Config& config, const KeyMaterial& keys, std::ostream& out) {
  if (config.SplitSize <= 0) return Fail("split size must be positive");
  const uint64_t splitSize = uint64_t(config.SplitSize);
  if (auto s = checkEntryRanges(originalFileIndex, combinedData); !s) return s;
  if (auto s = checkIndexRecordCount(countChunkRecords(originalFileIndex, config.SplitSize, kMaxIndexRecords)); !s)
    return s;

  out << "\nSplitting data into blocks of max " << splitSize / 1048576 << " MB...\n" << std::flush;
  uint32_t blockIndex = 0;
  BlockBuffer block;
  std::vector<FileEntry> finalFileIndex;
  for (const FileEntry& entry : originalFileIndex) {
    ByteSpan entryData = ByteSpan(combinedData).subspan(entry.DataOffset, entry.DataSize);
    auto uuid = NewUUIDv4();
    const Bytes chunkGroupId(uuid.begin(), uuid.end());
    const size_t firstChunk = finalFileIndex.size();
    uint64_t entryDataOffset = 0;
    uint32_t chunkIndex = 0;
    do {  // an entry without stored bytes goes through once
      uint64_t spaceInCurrentBlock = splitSize - block.size();
      if (spaceInCurrentBlock < 1 && !block.empty()) {
        if (auto s = writeDataBlock(outputFilePath, blockIndex, block.pieces(), config, keys, out); !s) return s;
        block.clear();
        ++blockIndex;
        spaceInCurrentBlock = splitSize;
      }
      const uint64_t bytesToWrite = std::min(spaceInCurrentBlock, entry.DataSize - entryDataOffset);
      FileEntry chunk = entry;
      chunk.BlockFileIndex = blockIndex;
      chunk.DataOffset = block.size();
      chunk.DataSize = bytesToWrite;
      chunk.ChunkGroupId = chunkGroupId;
      chunk.ChunkIndex = chunkIndex;
      finalFileIndex.push_back(std::move(chunk));
      block.append(entryData.subspan(entryDataOffset, bytesToWrite));
      entryDataOffset += bytesToWrite;
      ++chunkIndex;
    } while (entryDataOffset < entry.DataSize);
    for (size_t i = firstChunk; i < finalFileIndex.size(); ++i) finalFileIndex[i].TotalChunks = chunkIndex;
  }
  if (!block.empty()) {
    if (auto s = writeDataBlock(outputFilePath, blockIndex, block.pieces(), config, keys, out); !s) return s;
  }

  auto index = makeIndexBlock(finalFileIndex, config, keys);
  if (!index) return Fail(index.error());
  MainHeader header = newHeader(config, keys);
  const uint64_t H = HeaderSize, I = index->stored.size();
  header.FileIndexOffset = H;
  header.FileIndexLength = I;
  header.FECDataOffset = 0;  // no data block and no data parity in the index container: this marks a split set
  header.FECDataLength = 0;
  auto metaParity = metadataParity(header, index->uncompressed, config);
  if (!metaParity) return Fail(metaParity.error());

  Footer footer;
  footer.MainIndexOffset = H;
  footer.MainIndexLength = I;
  footer.MetadataFECBlockOffset = H + I;
  footer.MetadataFECBlockLength = metaParity->size();
  finishRecords(header, footer);

  const ByteSpan regions[] = {index->stored, *metaParity};
  if (auto s = writeContainer(outputFilePath, header, regions, footer); !s) return s;
  out << "\nIndex file '" << outputFilePath << "' and " << uint64_t(blockIndex) + 1
      << " data block(s) created successfully.\n"
      << std::flush;
  return Ok();
}

}  // namespace

uint64_t countChunkRecords(const std::vector<FileEntry>& entries, int64_t splitSize, uint64_t stopAbove) {
  if (splitSize <= 0) return entries.size();
  const uint64_t size = uint64_t(splitSize);
  uint64_t fill = 0;  // plain bytes in the block being filled
  uint64_t count = 0;
  for (const FileEntry& e : entries) {
    if (fill >= size) fill = 0;  // a full block is written before the next chunk is cut
    if (e.DataSize == 0) {
      count += 1;
    } else {
      const uint64_t first = std::min(size - fill, e.DataSize);
      const uint64_t rest = e.DataSize - first;
      count += 1 + rest / size + (rest % size != 0);
      fill = rest == 0 ? fill + first : (rest % size == 0 ? size : rest % size);
    }
    if (count > stopAbove) break;
  }
  return count;
}

Status writeDataBlock(const std::string& baseFilePath, uint32_t blockIndex, const std::vector<ByteSpan>& pieces,
                      const Config& config, const KeyMaterial& keys, std::ostream& out) {
  const std::string blockPath = DataBlockPath(baseFilePath, blockIndex);
  uint64_t length = 0;
  for (ByteSpan p : pieces) length += p.size();
  out << "Writing block: " << fs::Base(blockPath) << " (" << length << " bytes)\n" << std::flush;

  // At most one transformed copy of the block exists at a time; the plain bytes stay views where they can.
  Bytes scratch;
  Bytes transformed;
  std::vector<ByteSpan> toWrite = pieces;
  if (config.GlobalCompression) {
    transformed = ZstdEncoder(config.CompressionLevel).Compress(joined(pieces, scratch));
    Bytes().swap(scratch);
    toWrite = {transformed};
  }
  if (config.EncryptionMode != 0) {
    Result<Bytes> sealed = keys.readKey ? EncryptAESGCM(joined(toWrite, scratch), *keys.readKey)
                                        : Result<Bytes>(std::unexpected(Error("no key to seal the block with")));
    Bytes().swap(scratch);
    if (!sealed) {
      out << "ERROR encrypting block " << blockIndex << ": " << sealed.error().message() << "\n" << std::flush;
      return Fail(wrap("failed to encrypt block " + std::to_string(blockIndex), sealed.error()));
    }
    transformed = std::move(*sealed);
    toWrite = {transformed};
  }

  auto file = fs::AtomicFile::Create(blockPath, 0644);
  if (!file) return Fail(file.error());
  for (ByteSpan p : toWrite) {
    if (auto s = file->Write(p); !s) return s;
  }
  return file->Commit();
}

Status writeSplitArchive(const std::string& outputFilePath, const std::vector<FileEntry>& originalFileIndex,
                         const Bytes& combinedData, const Config& config, const KeyMaterial& keys, std::ostream& out) {
  try {
    return writeSplit(outputFilePath, originalFileIndex, combinedData, config, keys, out);
  } catch (const std::bad_alloc&) {
    return Fail("out of memory while writing " + outputFilePath);
  }
}

}  // namespace qarc
