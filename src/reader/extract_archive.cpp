// ExtractArchive: group the index entries by file, rebuild each file from its chunks, verify and write it.
#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/fs.h"
#include "format/crc32.h"
#include "protect/zstd_profile.h"
#include "reader/block_source.h"
#include "reader/dest_path.h"
#include "reader/extract.h"
#include "reader/index_reader.h"

namespace qarc {
namespace {

constexpr uint32_t kDefaultFileMode = 0644;
constexpr uint32_t kDirMode = 0755;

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

// The file's stored bytes: the chunks joined in order (a lone chunk is used in place).
Result<ByteSpan> joinChunks(const ChunkGroup& chunks, BlockSource& blocks, Bytes& scratch, Bytes& joined) {
  if (chunks.size() == 1) return blocks.ChunkBytes(*chunks[0], scratch);
  joined.clear();
  for (const FileEntry* chunk : chunks) {
    auto bytes = blocks.ChunkBytes(*chunk, scratch);
    if (!bytes) return Fail(bytes.error());
    try {
      joined.insert(joined.end(), bytes->begin(), bytes->end());
    } catch (const std::bad_alloc&) {
      return Fail(Error("out of memory"));
    } catch (const std::length_error&) {
      return Fail(Error("out of memory"));
    }
  }
  return ByteSpan(joined);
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

struct RunContext {
  const MainHeader& header;
  const std::string& destDir;
  BlockSource& blocks;
  DirMaker& dirs;
  Bytes scratch;  // reused across files
  Bytes joined;
};

Status extractFileFromChunks(const ChunkGroup& chunks, RunContext& run) {
  const FileEntry& firstChunk = *chunks.front();
  auto stored = joinChunks(chunks, run.blocks, run.scratch, run.joined);
  if (!stored) return Fail(stored.error());

  ByteSpan finalData = *stored;
  Bytes decompressed;
  if (run.header.GlobalCompression == 0 && firstChunk.Compression == 1) {
    auto plain = ZstdDecompress(finalData);
    if (!plain) return Fail(plain.error());
    decompressed = std::move(*plain);
    finalData = decompressed;
  }
  if (Crc32Compute(finalData) != firstChunk.Checksum)
    return Fail("checksum mismatch for file " + firstChunk.OriginalFilename);

  auto destPath = destinationPath(run.destDir, firstChunk.Path);
  if (!destPath) return Fail(destPath.error());
  if (auto s = run.dirs.Ensure(fs::Dir(*destPath)); !s) return s;
  const uint32_t perm = firstChunk.Permissions != 0 ? (firstChunk.Permissions & 0777u) : kDefaultFileMode;
  return writeFile(*destPath, finalData, perm);
}

}  // namespace

Result<ExtractSummary> ExtractArchive(const std::string& archivePath, const std::string& destDir,
                                      std::string_view password, std::ostream& out) {
  printLine(out, "Reading archive index...\n");
  auto index = openFileIndex(archivePath, password);
  if (!index) return Fail(index.error());
  printLine(out, "Found " + std::to_string(index->entries.size()) +
                     " file entries. Grouping and starting extraction...\n");

  std::vector<ChunkGroup> groups = groupEntries(index->entries);
  BlockSource blocks(archivePath, index->header, index->readKey);
  blocks.Plan(groups);
  DirMaker dirs;
  RunContext run{index->header, destDir, blocks, dirs, {}, {}};

  ExtractSummary summary;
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
