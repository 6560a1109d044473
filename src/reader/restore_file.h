// Restoring one file: its chunks located in their blocks, their stored bytes joined (or streamed), decompressed
// when the file was compressed by itself, and checked (the decoder's checksum, the seal's tag when the block was
// opened, the file's CRC-32) before the file is written into the destination — or, for a check, not written.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/byte_stream.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/progress.h"
#include "format/header.h"
#include "protect/zstd_decoder.h"
#include "reader/block_source.h"
#include "reader/destination.h"
#include "reader/file_groups.h"

namespace qarc {

// What restoring files in one run shares, and the buffers it reuses from file to file.
struct RestoreContext {
  const MainHeader& header;
  const std::string& destDir;
  BlockSource& blocks;
  DirChain& dirs;
  Bytes joined;  // reused across files
  Bytes piece;   // reused across streamed files
  // The error of a block that was damaged part-way, when the file being extracted lies in what it still gave.
  const Error* damage = nullptr;
  bool checksumFailed = false;  // the last verification failed on the checksum, with no damage known
  bool restoreTimes = true;     // files get their stored modification time
  bool restoreOwners = true;    // records that keep owners give them (when the process may)
  MetaWarnings* metaWarnings = nullptr;  // failures to give files what their records keep beyond the nine bits
  FileTime time{};              // the file being extracted: set when its destination is verified
  bool verifyOnly = false;      // every check of extraction, nothing written
  // Reused across files: the decoding context and the buffer whole files are decoded into.
  ZstdDecoder decoder{};
  Bytes plain{};
  OpenBlockFile open{};  // the run's reads of data-block files (see BlockSource::Read)
  // Held while chunks are located when other threads share `blocks` (see CheckArchiveFiles); none otherwise.
  std::mutex* blockLock = nullptr;
  // When set, a streamed file's plain bytes are counted as they are written; `progressed` adds them up until the
  // file's outcome is reported (which counts the rest of its declared size).
  ProgressMeter* progress = nullptr;
  uint64_t progressed = 0;
};

// The file of `chunks` from the block cache: small files in memory, larger ones streamed through a temporary file
// that goes into place only when every check has passed.
Status RestoreFile(const ChunkGroup& chunks, RestoreContext& run);

// A small file decoded ahead of its turn, on another thread than the one that writes it: its plain bytes and their
// CRC-32, or the failure to get them. Only what RestoreFile would hold in memory is decoded ahead; a file that
// streams is left for its turn (`ahead` false).
struct DecodedFile {
  bool ahead = false;
  Status status;                 // the outcome of locating and decoding
  Bytes plain;                   // the bytes, when they had to be made (decompressed or joined) ...
  ByteSpan view;                 // ... and where they are (in `plain` or in the block held for the file)
  uint32_t crc = 0;
  const Error* damage = nullptr;  // the block's damage before or over the file's bytes (see RestoreContext)
};

// DecodedFile for `chunks`, through `run` (the decoding thread's own, with `blockLock` set: the block source is
// shared). `reuse` is a buffer given back by WriteDecoded, taken over when the bytes must be made.
DecodedFile DecodeAhead(const ChunkGroup& chunks, RestoreContext& run, Bytes reuse);

// The rest of RestoreFile for a file decoded ahead (`ahead` true): the checksum, the destination, the write.
Status WriteDecoded(const ChunkGroup& chunks, const DecodedFile& file, RestoreContext& run);

// The file from `read`, which yields its `size` stored bytes in order (see BlockCursor): small files in memory,
// larger ones streamed.
Status RestoreFromReader(const ChunkGroup& chunks, const ByteReader& read, uint64_t size, RestoreContext& run);

}  // namespace qarc
