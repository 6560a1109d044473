// `qarc create`: the output's temporary file, gather, read, set up the keys, hand over to the single or the split
// writer.
#include "writer/collect_files.h"
#include "writer/container_parts.h"
#include "writer/create.h"
#include "writer/keys.h"
#include "writer/single_writer.h"
#include "writer/split_writer.h"
#include "writer/stored_block_writer.h"
#include "base/memory.h"
#include "format/header.h"
#include "writer/gather.h"

namespace qarc {
namespace {

// The files of the output that already stand (and the temporary file just made), so none is read as an input.
OutputFiles outputFiles(const std::string& outputFilePath, fs::AtomicFile& temp, const Config& config) {
  OutputFiles output{.path = outputFilePath, .split = config.SplitSize > 0};
  if (auto info = fs::StatOpen(temp.file().fd(), temp.tempPath()))
    output.temporary = {info->device, info->inode};
  output.AddExisting(outputFilePath);
  if (output.split) {
    for (uint32_t i = 0;; ++i) {
      const std::string block = DataBlockPath(outputFilePath, i);
      if (!fs::Lstat(block)) break;
      output.AddExisting(block);
    }
  }
  return output;
}

// The index the gathered files need at the least (one record each, every number at its shortest), so that an index
// too large to be read back is refused before any data is read and compressed.
Status checkGatheredIndexSize(const std::vector<FileToProcess>& files) {
  FileEntry probe;
  probe.Type = "file";
  probe.UUID.resize(16);
  uint64_t bytes = 1;
  for (const FileToProcess& f : files) {
    probe.Path = f.RelativePath();
    probe.OriginalFilename = fs::Base(f.FullPath());
    bytes += SerializedRecordSize(probe);
  }
  return checkIndexSize(files.size(), bytes, /*atLeast=*/true);
}

}  // namespace

Result<CreateSummary> CreateQARCArchive(const std::string& outputFilePath, const std::vector<std::string>& sourcePaths,
                                        const Config& config, std::ostream& out, const CreateOptions& options,
                                        const Environment& env) {
  if (config.SplitSize > 0)
    if (auto s = CheckSealable(uint64_t(config.SplitSize), config); !s) return Forward(s);
  // Made before any input is read: an output that can't be written fails at once.
  auto file = CreateContainerFile(outputFilePath, 0666);
  if (!file) return Forward(file);

  GatheredInputs gathered =
      gatherInputs(sourcePaths, out, outputFiles(outputFilePath, *file, config), options.exclude, options.preserve);
  if (gathered.files.empty()) return Fail(ErrorKind::Usage, "no valid files found in the input paths");
  if (auto s = checkGatheredIndexSize(gathered.files); !s) return Forward(s);

  // A single container's global block is compressed while the files are read; a split set cuts the plain bytes
  // into its data blocks first.
  const uint64_t framesAhead = config.GlobalCompression && config.SplitSize <= 0 ? BlockFrameSize(config, env) : 0;
  auto collected = collectFiles(std::move(gathered.files), config, env, out, outputFilePath, {},
                                CollectReport{.quiet = options.quiet, .progress = options.progress},
                                options.preserve, framesAhead);
  if (options.progress) options.progress->End();
  if (!collected) return Forward(collected);
  ReturnFreeMemory();  // the walk's list is gone: its pages need not wait beside the index being written
  const CreateSummary summary{gathered.unreadable + collected->unreadable};

  // Keys are set up even when every read failed: the container is then a valid one with an empty index.
  const KeyMaterial keys = SetUpKeys(config, env.random);
  Status written = config.SplitSize <= 0
                       ? writeSingleArchive(std::move(*file), outputFilePath, collected->fileIndex,
                                            std::move(collected->storedData), config, keys, env, out,
                                            std::move(collected->frames))
                       : writeSplitArchive(std::move(*file), outputFilePath, collected->fileIndex,
                                           collected->storedData, config, keys, env, out);
  if (!written) return Forward(written);
  return summary;
}

}  // namespace qarc
