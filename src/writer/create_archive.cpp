// `qarc create`: gather, read, set up the keys, hand over to the single or the split writer.
#include "writer/collect_files.h"
#include "writer/create.h"
#include "writer/keys.h"
#include "writer/single_writer.h"
#include "writer/split_writer.h"
#include "writer/gather.h"

namespace qarc {

Status CreateQARCArchive(const std::string& outputFilePath, const std::vector<std::string>& sourcePaths,
                         const Config& config, std::ostream& out) {
  std::vector<FileToProcess> filesToProcess = gatherInputs(sourcePaths, out);
  if (filesToProcess.empty()) return Fail("no valid files found in the input paths");

  auto collected = collectFiles(filesToProcess, config, out, outputFilePath);
  if (!collected) return Fail(collected.error());

  // Keys are set up even when every read failed: the container is then a valid one with an empty index.
  const KeyMaterial keys = SetUpKeys(config);
  if (config.SplitSize <= 0) {
    return writeSingleArchive(outputFilePath, collected->fileIndex, std::move(collected->storedData), config, keys,
                              out);
  }
  return writeSplitArchive(outputFilePath, collected->fileIndex, collected->storedData, config, keys, out);
}

}  // namespace qarc
