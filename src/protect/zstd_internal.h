// What the whole-buffer and the streaming Zstandard encoders share: a context with the class parameters.
#pragma once

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdint>

namespace qarc {

// A compression context with the class parameters of `compressionLevel` (window, block size, checksum, no
// dictionary ID, content size recorded). Never null: an allocation failure ends the process with a message.
ZSTD_CCtx* newProfileContext(int64_t compressionLevel);
// Sets the threads of the next frame, which will hold `size` input bytes (kParallelFrameMin). Call it between
// frames only, after a reset.
void setFrameThreads(ZSTD_CCtx* cctx, uint64_t size);
[[noreturn]] void encoderFailure(const char* what);

}  // namespace qarc
