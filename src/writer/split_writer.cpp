#include "writer/split_writer.h"

#include <algorithm>
#include <new>
#include <unordered_map>

#include "base/fs.h"
#include "base/memory.h"
#include "format/entry_kind.h"
#include "format/header.h"
#include "format/recovery_set.h"
#include "writer/container_parts.h"
#include "writer/single_writer.h"
#include "writer/stored_block_writer.h"

namespace qarc {
namespace {

// The plain bytes of the block being filled, as ranges of the stored data: ranges that follow one another are
// merged, so a block cut from consecutive entries is one range.
class BlockBuffer {
 public:
  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::vector<StoredRange>& ranges() const { return ranges_; }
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
  std::vector<StoredRange> ranges_;
  uint64_t size_ = 0;
};

// The cut of the stored data into blocks of at most `splitSize` plain bytes, entry after entry: an entry gives one
// chunk per block it reaches (one chunk when it has no stored bytes). A block is complete when the next chunk finds
// no room left in it; the chunk that opens the next block says so, so that the complete one is written first.
class BlockCutter {
 public:
  struct Chunk {
    uint32_t block = 0;        // BlockFileIndex
    uint64_t blockOffset = 0;  // DataOffset within the block
    uint64_t entryOffset = 0;  // where the chunk starts within the entry's stored bytes
    uint64_t size = 0;
    bool opensBlock = false;   // the block before this one is complete
  };

  explicit BlockCutter(uint64_t splitSize) : splitSize_(splitSize) {}

  // Calls `each(chunk)` for the chunks of an entry of `dataSize` stored bytes, in order, while it returns true;
  // false when it was stopped.
  template <typename F>
  bool Cut(uint64_t dataSize, F&& each) {
    uint64_t done = 0;
    do {  // an entry without stored bytes goes through once
      Chunk c;
      if (fill_ == splitSize_) {
        fill_ = 0;
        ++block_;
        c.opensBlock = true;
      }
      c.block = block_;
      c.blockOffset = fill_;
      c.entryOffset = done;
      c.size = std::min(splitSize_ - fill_, dataSize - done);
      fill_ += c.size;
      done += c.size;
      if (!each(c)) return false;
    } while (done < dataSize);
    return true;
  }

  uint32_t block() const { return block_; }  // the block being filled
  uint64_t fill() const { return fill_; }     // its plain bytes so far

 private:
  uint64_t splitSize_;
  uint32_t block_ = 0;
  uint64_t fill_ = 0;
};

// Whether every entry's stored range lies within the stored data, and whether any is a hard link.
Result<bool> checkEntryRanges(const RecordList& entries, uint64_t dataSize) {
  bool hardLinks = false;
  auto s = entries.ForEach([&](const FileEntry& e) -> Status {
    if (e.DataOffset > dataSize || e.DataSize > dataSize - e.DataOffset)
      return Fail("stored data of '" + e.Path + "' lies outside the data buffer");
    hardLinks = hardLinks || KindOf(e) == EntryKind::HardLink;
    return Ok();
  });
  if (!s) return Forward(s);
  return hardLinks;
}

// Removes the files of an older set named `name(i)` for i from `count` on, up to the first number missing: its data
// blocks, or its recovery files, beyond the new set's count.
template <typename Name>
void removeStale(Name name, uint64_t count) {
  for (uint64_t i = count; i <= UINT32_MAX; ++i) {
    const std::string stale = name(uint32_t(i));
    auto info = fs::Lstat(stale);
    if (!info || info->type != fs::FileType::Regular) return;
    if (!fs::RemoveFile(stale)) return;
  }
}

// The recovery files of the finished set, made by reading back its files under their temporary names.
Result<std::vector<fs::AtomicFile>> writeRecovery(const std::string& outputFilePath, fs::AtomicFile& indexFile,
                                                  const std::vector<fs::AtomicFile>& blocks,
                                                  const std::vector<uint32_t>& blockNumbers, uint8_t level,
                                                  const Environment& env) {
  std::vector<SetFile> files{{ShardKind::IndexContainer, 0, indexFile.tempPath()}};
  for (size_t i = 0; i < blocks.size(); ++i) files.push_back({ShardKind::DataBlock, blockNumbers[i], blocks[i].tempPath()});
  uint64_t count = 0;
  for (const RecoveryGroup& g : PlanRecoveryGroups(uint32_t(files.size()), level)) count += g.recovery;
  std::vector<fs::AtomicFile> recovery;
  std::vector<fs::File*> outs;
  for (uint64_t i = 0; i < count; ++i) {
    auto file = CreateContainerFile(RecoveryFilePath(outputFilePath, uint32_t(i)), 0644);
    if (!file) return Forward(file);
    recovery.push_back(std::move(*file));
  }
  for (fs::AtomicFile& f : recovery) outs.push_back(&f.file());
  std::array<uint8_t, 16> setId{};
  env.random.Fill(setId);
  if (auto s = WriteRecoveryFiles(files, level, setId, outs); !s)
    return Fail(fs::AtPath(s.error(), "write", RecoveryFilePath(outputFilePath, 0)));
  for (fs::AtomicFile& f : recovery)
    if (auto s = f.Close(); !s) return Forward(s);
  return recovery;
}

// "Recovery files: 2 (backup.qarc.rec0 … backup.qarc.rec1), rebuilding any 2 damaged or lost files of the set."
void printRecoveryLine(const std::string& outputFilePath, uint32_t files, uint8_t level, std::ostream& out) {
  const std::vector<RecoveryGroup> groups = PlanRecoveryGroups(files, level);
  uint64_t count = 0, least = UINT64_MAX;
  for (const RecoveryGroup& g : groups) {
    count += g.recovery;
    least = std::min<uint64_t>(least, g.recovery);
  }
  out << "Recovery files: " << count << " (" << fs::Base(RecoveryFilePath(outputFilePath, 0));
  if (count > 1) out << " ... " << fs::Base(RecoveryFilePath(outputFilePath, uint32_t(count - 1)));
  out << "), rebuilding any " << least << " damaged or lost file(s) ";
  if (groups.size() == 1) out << "of the set.\n";
  else out << "in each of the " << groups.size() << " groups of the set.\n";
  out << std::flush;
}

// Every block and the index are finished under temporary names first; then the blocks are renamed into place in
// order and the index last, so an older set at the same path stays whole until the new one is complete.
Status writeSplit(fs::AtomicFile& indexFile, const std::string& outputFilePath,
                  const RecordList& originalFileIndex, SpillBuffer& combinedData, const Config& config,
                  const KeyMaterial& keys, const Environment& env, std::ostream& out) {
  if (config.SplitSize <= 0) return Fail(ErrorKind::Usage, "split size must be positive");
  if (auto s = CheckSealable(uint64_t(config.SplitSize), config); !s) return s;
  const uint64_t splitSize = uint64_t(config.SplitSize);
  auto hardLinks = checkEntryRanges(originalFileIndex, combinedData.size());
  if (!hardLinks) return Forward(hardLinks);
  // The index's size is known exactly only once the chunks are cut; it is checked when the index is written.
  warnAboutRecordCount(countChunkRecords(originalFileIndex, config.SplitSize, UINT64_MAX), out);

  out << "\nSplitting data into blocks of max " << splitSize / 1048576 << " MB...\n" << std::flush;
  BlockCutter cutter(splitSize);
  BlockBuffer block;
  RecordList finalFileIndex;
  std::vector<fs::AtomicFile> blocks;
  std::vector<uint32_t> blockNumbers;
  Status written;
  auto finishBlock = [&](uint32_t index) -> Status {
    auto file = writeDataBlock(outputFilePath, index, combinedData, block.ranges(), config, keys, env, out);
    if (!file) return Forward(file);
    blocks.push_back(std::move(*file));
    blockNumbers.push_back(index);
    block.clear();
    return Ok();
  };
  // Where an entry's chunks went; a hard link's chunk records name the chunks of its first entry (the bytes are
  // stored once).
  struct Placed {
    uint32_t block;
    uint64_t offset, size;
  };
  std::unordered_map<std::string, std::vector<Placed>> chunksOf;  // path -> its chunks, with hard links only
  std::vector<FileEntry> chunks;  // the entry's chunk records, complete once its TotalChunks is known
  auto each = [&](const FileEntry& entry) -> Status {
    auto uuid = env.random.NewUUIDv4();
    const Bytes chunkGroupId(uuid.begin(), uuid.end());
    chunks.clear();
    auto chunkOf = [&](uint32_t blockIndex, uint64_t offset, uint64_t size) {
      FileEntry& chunk = chunks.emplace_back(entry);
      chunk.BlockFileIndex = blockIndex;
      chunk.DataOffset = offset;
      chunk.DataSize = size;
      chunk.ChunkGroupId = chunkGroupId;
      chunk.ChunkIndex = uint32_t(chunks.size() - 1);
    };
    auto first = *hardLinks && KindOf(entry) == EntryKind::HardLink ? chunksOf.find(entry.Extras.get()->link)
                                                                     : chunksOf.end();
    if (first != chunksOf.end()) {
      for (const Placed& p : first->second) chunkOf(p.block, p.offset, p.size);
    } else {
      const bool cut = cutter.Cut(entry.DataSize, [&](const BlockCutter::Chunk& c) {
        if (c.opensBlock) {
          written = finishBlock(c.block - 1);
          if (!written) return false;
        }
        chunkOf(c.block, c.blockOffset, c.size);
        block.append(entry.DataOffset + c.entryOffset, c.size);
        return true;
      });
      if (!cut) return written;
      if (*hardLinks)
        if (auto [at, added] = chunksOf.try_emplace(entry.Path.str()); added)
          for (const FileEntry& c : chunks) at->second.push_back({c.BlockFileIndex, c.DataOffset, c.DataSize});
    }
    for (FileEntry& chunk : chunks) {
      chunk.TotalChunks = uint32_t(chunks.size());
      finalFileIndex.Append(chunk);
    }
    return Ok();
  };
  if (auto s = originalFileIndex.ForEach(each); !s) return s;
  if (!block.empty()) {
    if (auto s = finishBlock(cutter.block()); !s) return s;
  }

  if (auto s = writeIndexContainer(indexFile, outputFilePath, finalFileIndex, config, keys, env); !s) return s;
  // Recovery files with -fl: over the set's files as stored, finished before anything is renamed.
  std::vector<fs::AtomicFile> recovery;
  if (config.FECScheme == 1) {
    auto made = writeRecovery(outputFilePath, indexFile, blocks, blockNumbers, config.FECLevel, env);
    if (!made) return Forward(made);
    recovery = std::move(*made);
  }
  for (fs::AtomicFile& b : blocks)
    if (auto s = b.Commit(); !s) return s;
  for (fs::AtomicFile& r : recovery)
    if (auto s = r.Commit(); !s) return s;
  if (auto s = indexFile.Commit(); !s) return s;
  removeStale([&](uint32_t i) { return DataBlockPath(outputFilePath, i); }, blocks.size());
  removeStale([&](uint32_t i) { return RecoveryFilePath(outputFilePath, i); }, recovery.size());
  if (!recovery.empty()) printRecoveryLine(outputFilePath, uint32_t(blocks.size() + 1), config.FECLevel, out);
  out << "\nIndex file '" << outputFilePath << "' and " << uint64_t(cutter.block()) + 1
      << " data block(s) created successfully.\n"
      << std::flush;
  return Ok();
}

}  // namespace

uint64_t countChunkRecords(const RecordList& entries, int64_t splitSize, uint64_t stopAbove) {
  if (splitSize <= 0) return entries.size();
  BlockCutter cutter{uint64_t(splitSize)};
  uint64_t count = 0;
  bool past = false;
  (void)entries.ForEach([&](const FileEntry& e) -> Status {
    if (!past) past = !cutter.Cut(e.DataSize, [&](const BlockCutter::Chunk&) { return ++count <= stopAbove; });
    return Ok();
  });
  return count;
}

Result<fs::AtomicFile> writeDataBlock(const std::string& baseFilePath, uint32_t blockIndex, SpillBuffer& data,
                                      const std::vector<StoredRange>& ranges, const Config& config,
                                      const KeyMaterial& keys, const Environment& env, std::ostream& out) {
  const std::string blockPath = DataBlockPath(baseFilePath, blockIndex);
  uint64_t length = 0;
  for (const StoredRange& r : ranges) length += r.length;
  out << "Writing block: " << fs::Base(blockPath) << " (" << length << " bytes)\n" << std::flush;

  auto sealingFailed = [&](const Error& e) -> Result<fs::AtomicFile> {
    out << "ERROR encrypting block " << blockIndex << ": " << e.message() << "\n" << std::flush;
    return Fail(wrap("failed to encrypt block " + std::to_string(blockIndex), e));
  };
  std::optional<fs::AtomicFile> file;
  std::optional<StoredBlockWriter> writer;
  if (config.GlobalCompression || config.EncryptionMode != 0) {
    // The seal (and its nonce) comes before the file, as when the block was transformed in memory first.
    auto w = StoredBlockWriter::Start(length, config, keys, env, [&](ByteSpan stored) { return file->Write(stored); });
    if (!w) return sealingFailed(w.error());
    writer.emplace(std::move(*w));
  }
  auto created = CreateContainerFile(blockPath, 0644);
  if (!created) return Forward(created);
  file.emplace(std::move(*created));
  auto finished = [&]() -> Result<fs::AtomicFile> {
    if (auto s = file->Close(); !s) return Forward(s);
    return std::move(*file);
  };
  if (!writer) {
    for (const StoredRange& r : ranges) {
      if (auto s = data.CopyTo(r.offset, r.length, file->file()); !s)
        return Fail(fs::AtPath(s.error(), "write", blockPath));
    }
    return finished();
  }
  Bytes buffer;
  for (const StoredRange& r : ranges) {
    if (auto s = forEachPiece(data, r.offset, r.length, buffer, [&](ByteSpan p) { return writer->Update(p); }); !s)
      return Forward(s);
  }
  auto prefix = writer->Finish();
  if (!prefix) return config.EncryptionMode != 0 ? sealingFailed(prefix.error()) : Forward(prefix);
  if (*prefix)
    if (auto s = file->file().WriteAt(0, **prefix); !s) return Fail(fs::AtPath(s.error(), "write", blockPath));
  return finished();
}

Status writeSplitArchive(fs::AtomicFile indexFile, const std::string& outputFilePath,
                         const RecordList& originalFileIndex, SpillBuffer& combinedData,
                         const Config& config, const KeyMaterial& keys, const Environment& env, std::ostream& out) {
  return GuardAllocation(
      [&] { return writeSplit(indexFile, outputFilePath, originalFileIndex, combinedData, config, keys, env, out); },
      "out of memory while writing " + outputFilePath);
}

}  // namespace qarc
