// Phase 2 of `create`: reading every gathered file, building its index entry and its stored bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "base/bytes.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/progress.h"
#include "base/spill_buffer.h"
#include "format/config.h"
#include "format/file_entry.h"
#include "writer/frames_ahead.h"
#include "writer/gather.h"
#include "writer/record_list.h"

namespace qarc {

// The entries of the files that could be read, in gathering order, and their stored bytes back to back
// (per-file Zstandard frames, or the raw contents in global mode), spilled beside the output when they are large.
struct CollectedFiles {
  RecordList fileIndex;
  SpillBuffer storedData;
  // With a frame size for the global block: its frames, compressed while the files were read (storedData is then
  // empty).
  std::optional<CompressedFrames> frames;
  uint64_t unreadable = 0;  // files that could not be read (kinds the format can't hold are not counted)
};

// How much work may run ahead of the file being appended. Output never depends on these.
struct CollectLimits {
  unsigned threads = 0;           // worker threads; 0 = two per usable CPU
  size_t maxFilesAhead = 0;       // files claimed but not yet appended; 0 = 192 per worker, claimed in runs
  // File bytes held by workers (the next file always proceeds); unset: 32 MiB per file, 8 MiB when a global block
  // is compressed while collecting (its frame being filled is the data ahead of the compression).
  std::optional<uint64_t> maxBytesAhead = std::nullopt;
};

// How collection reports: `quiet` leaves out the "Adding:" lines; `progress` counts the bytes of each file taken.
struct CollectReport {
  bool quiet = false;
  ProgressMeter* progress = nullptr;
};

// Prints "Collecting files and preparing data..." and then, per file in order, "Adding: %s" and, when the file
// can't be read (or is not a regular file, or a link to one), "Warning: Failed to read file %s: %v" and no entry.
// A file whose stored name is not valid UTF-8 is not opened: its warning ends in "file name is not valid UTF-8".
// Reading, CRC-32 and per-file compression run on worker threads; lines, UUID draws and entries follow the
// sequential order exactly. Files larger than half the run's spill threshold are read and compressed in pieces on
// the calling thread, straight into the stored data. UUIDs come from the run's random source. Fails only when
// memory runs out or the stored data can't be spilled beside `outputFilePath`.
// With `preserve`, entries keep their gathered kinds, whole modes, times to 100 ns, owners, extended attributes and
// sparse markers (format/entry_extras.h); a link's stored content is its target, a directory stores nothing and a
// hard link shares the stored range of its first entry (or is stored as a file when that entry could not be).
// The list is taken over: each file's paths are given up once its entry is made.
// In global mode with a `globalFrameSize`, the global block is compressed in frames of that size while the files
// are read: each frame as soon as its last byte is in, the last one when every file is in.
Result<CollectedFiles> collectFiles(std::vector<FileToProcess> files, const Config& config,
                                    const Environment& env, std::ostream& out, const std::string& outputFilePath,
                                    CollectLimits limits = {}, CollectReport report = {}, bool preserve = false,
                                    uint64_t globalFrameSize = 0);

}  // namespace qarc
