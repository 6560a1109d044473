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

// The plain bytes of the block being filled, as ranges of the stored data: ranges that follow one another are
// merged, so a block cut from consecutive entries is one range.
class BlockBuffer {
 public:
  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::vector<DataRange>& ranges() const { return ranges_; }
  void append(uint64_t offset, uint64_t length) {
    if (length == 0) return;
    if (!ranges_.empty() && ranges_.back().offset + ranges_.back().length == offset) {
      ranges_.back().length += length;
    } else {
      ranges_.push_back({offset, length});
    }
    size_ += length;
  }
  void clear() {
    ranges_.clear();
    size_ = 0;
  }

 private:
  std::vector<DataRange> ranges_;
  uint64_t size_ = 0;
};

Status checkEntryRanges(const std::vector<FileEntry>& entries, uint64_t dataSize) {
  for (const FileEntry& e : entries) {
    if (e.DataOffset > dataSize || e.DataSize > dataSize - e.DataOffset)
      return Fail("stored data of '" + e.Path + "' lies outside the data buffer");
  }
  return Ok();
}

Status writeSplit(const std::string& outputFilePath, const std::vector<FileEntry>& originalFileIndex,
                  SpillBuffer& combinedData, const Config& config, const KeyMaterial& keys, std::ostream& out) {
  if (config.SplitSize <= 0) return Fail("split size must be positive");
  const uint64_t splitSize = uint64_t(config.SplitSize);
  if (auto s = checkEntryRanges(originalFileIndex, combinedData.size()); !s) return s;
  if (auto s = checkIndexRecordCount(countChunkRecords(originalFileIndex, config.SplitSize, kMaxIndexRecords)); !s)
    return s;

  out << "\nSplitting data into blocks of max " << splitSize / 1048576 << " MB...\n" << std::flush;
  uint32_t blockIndex = 0;
  BlockBuffer block;
  std::vector<FileEntry> finalFileIndex;
  for (const FileEntry& entry : originalFileIndex) {
    auto uuid = NewUUIDv4();
    const Bytes chunkGroupId(uuid.begin(), uuid.end());
    const size_t firstChunk = finalFileIndex.size();
    uint64_t entryDataOffset = 0;
    uint32_t chunkIndex = 0;
    do {  // an entry without stored bytes goes through once
      uint64_t spaceInCurrentBlock = splitSize - block.size();
      if (spaceInCurrentBlock < 1 && !block.empty()) {
        if (auto s = writeDataBlock(outputFilePath, blockIndex, combinedData, block.ranges(), config, keys, out); !s) return s;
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
      block.append(entry.DataOffset + entryDataOffset, bytesToWrite);
      entryDataOffset += bytesToWrite;
      ++chunkIndex;
    } while (entryDataOffset < entry.DataSize);
    for (size_t i = firstChunk; i < finalFileIndex.size(); ++i) finalFileIndex[i].TotalChunks = chunkIndex;
  }
  if (!block.empty()) {
    if (auto s = writeDataBlock(outputFilePath, blockIndex, combinedData, block.ranges(), config, keys, out); !s) return s;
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

Status writeDataBlock(const std::string& baseFilePath, uint32_t blockIndex, SpillBuffer& data,
                      const std::vector<DataRange>& ranges, const Config& config, const KeyMaterial& keys,
                      std::ostream& out) {
  const std::string blockPath = DataBlockPath(baseFilePath, blockIndex);
  uint64_t length = 0;
  for (const DataRange& r : ranges) length += r.length;
  out << "Writing block: " << fs::Base(blockPath) << " (" << length << " bytes)\n" << std::flush;

  auto sealingFailed = [&](const Error& e) {
    out << "ERROR encrypting block " << blockIndex << ": " << e.message() << "\n" << std::flush;
    return Fail(wrap("failed to encrypt block " + std::to_string(blockIndex), e));
  };
  std::optional<fs::AtomicFile> file;
  std::optional<StoredBlockWriter> writer;
  if (config.GlobalCompression || config.EncryptionMode != 0) {
    // The seal (and its nonce) comes before the file, as when the block was transformed in memory first.
    auto w = StoredBlockWriter::Start(length, config, keys, [&](ByteSpan stored) { return file->Write(stored); });
    if (!w) return sealingFailed(w.error());
    writer.emplace(std::move(*w));
  }
  auto created = fs::AtomicFile::Create(blockPath, 0644);
  if (!created) return Fail(created.error());
  file.emplace(std::move(*created));
  if (!writer) {
    for (const DataRange& r : ranges) {
      if (auto s = data.CopyTo(r.offset, r.length, file->file()); !s)
        return Fail(s.error().sys_errno() ? fs::SysError("write", blockPath, s.error().sys_errno()) : s.error());
    }
    return file->Commit();
  }
  Bytes buffer;
  for (const DataRange& r : ranges) {
    if (auto s = forEachPiece(data, r.offset, r.length, buffer, [&](ByteSpan p) { return writer->Update(p); }); !s)
      return s;
  }
  auto prefix = writer->Finish();
  if (!prefix) return config.EncryptionMode != 0 ? sealingFailed(prefix.error()) : Fail(prefix.error());
  if (*prefix)
    if (auto s = file->file().WriteAt(0, **prefix); !s) return Fail(fs::SysError("write", blockPath, s.error().sys_errno()));
  return file->Commit();
}

Status writeSplitArchive(const std::string& outputFilePath, const std::vector<FileEntry>& originalFileIndex,
                         SpillBuffer& combinedData, const Config& config, const KeyMaterial& keys, std::ostream& out) {
  try {
    return writeSplit(outputFilePath, originalFileIndex, combinedData, config, keys, out);
  } catch (const std::bad_alloc&) {
    return Fail("out of memory while writing " + outputFilePath);
  }
}

Status writeSplitArchive(const std::string& outputFilePath, const std::vector<FileEntry>& originalFileIndex,
                         const Bytes& combinedData, const Config& config, const KeyMaterial& keys, std::ostream& out) {
  SpillBuffer data = SpillBuffer::FromBytes(combinedData, fs::Dir(outputFilePath), outputFilePath);
  return writeSplitArchive(outputFilePath, originalFileIndex, data, config, keys, out);
}

}  // namespace qarc
