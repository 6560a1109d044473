// The writers at a path, for tests: the temporary file made as create_archive makes it, the stored data from memory.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/spill_buffer.h"
#include "format/config.h"
#include "format/file_entry.h"
#include "writer/keys.h"
#include "writer/single_writer.h"
#include "writer/split_writer.h"

namespace qarc {

inline Status writeSingleAt(const std::string& path, const std::vector<FileEntry>& entries, Bytes data,
                            const Config& config, const KeyMaterial& keys, std::ostream& out,
                            const Environment& env = ProgramEnvironment()) {
  auto file = CreateContainerFile(path, 0666);
  if (!file) return Fail(file.error());
  return writeSingleArchive(std::move(*file), path, RecordList::Of(entries),
                            SpillBuffer::FromBytes(std::move(data), fs::Dir(path), path, env.spillThreshold), config,
                            keys, env, out);
}

inline Status writeSplitAt(const std::string& path, const std::vector<FileEntry>& entries, const Bytes& data,
                           const Config& config, const KeyMaterial& keys, std::ostream& out,
                           const Environment& env = ProgramEnvironment()) {
  auto file = CreateContainerFile(path, 0666);
  if (!file) return Fail(file.error());
  SpillBuffer stored = SpillBuffer::FromBytes(data, fs::Dir(path), path, env.spillThreshold);
  return writeSplitArchive(std::move(*file), path, RecordList::Of(entries), stored, config, keys, env, out);
}

}  // namespace qarc
