// The container file: header, index block, data block, data parity, metadata parity, footer — or, for the index
// container of a split set, header, index block, metadata parity, footer.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/spill_buffer.h"
#include "format/config.h"
#include "format/file_entry.h"
#include "writer/frames_ahead.h"
#include "writer/keys.h"
#include "writer/record_list.h"

namespace qarc {

// The temporary file that becomes the container (or data block) at `path`: the permission bits of a regular file
// that stands there are kept, a new file gets `newMode` under the umask.
Result<fs::AtomicFile> CreateContainerFile(const std::string& path, uint32_t newMode);

// The most one AES-GCM message can hold: 2^32 - 2 blocks of 16 bytes.
constexpr uint64_t kMaxSealedBytes = (uint64_t(1) << 36) - 32;
// Refuses, when the container is sealed, a data block of `plainSize` plain bytes whose stored form could exceed
// kMaxSealedBytes (in global mode the compressor's bound is taken); the error points to --split.
Status CheckSealable(uint64_t plainSize, const Config& config);

// One container at `outputFilePath` from the entries and their stored bytes (in memory or spilled), written into
// `file` (made by CreateContainerFile) and renamed into place when complete. Nonces, the UUID and the timestamps
// come from `env`. In global mode, `frames` are the block's frames when they were compressed already (FramesAhead,
// frames of BlockFrameSize, `fileDataBlock` then empty): they are stored as they are, sealed when the container is.
Status writeSingleArchive(fs::AtomicFile file, const std::string& outputFilePath,
                          const RecordList& fileIndex, SpillBuffer fileDataBlock, const Config& config,
                          const KeyMaterial& keys, const Environment& env, std::ostream& out,
                          std::optional<CompressedFrames> frames = std::nullopt);

// The index container of a split set into `file`, closed but not renamed: the caller renames it last.
Status writeIndexContainer(fs::AtomicFile& file, const std::string& outputFilePath,
                           const RecordList& fileIndex, const Config& config, const KeyMaterial& keys,
                           const Environment& env);

}  // namespace qarc
