// What the whole-buffer and the streaming Zstandard encoders share: a context with the class parameters.
#pragma once

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdint>

#include "base/error.h"

namespace qarc {

// A compression context with the class parameters of `compressionLevel` (window, block size, checksum, no
// dictionary ID, content size recorded). Never null: std::bad_alloc when it can't be had (see encoderFailure).
ZSTD_CCtx* newProfileContext(int64_t compressionLevel);
// Sets the threads of the next frame, which will hold `size` input bytes (kParallelFrameMin), with `frameWorkers`
// as the encoders take it (zstd_profile.h). Call it between frames only, after a reset.
void setFrameThreads(ZSTD_CCtx* cctx, uint64_t size, int frameWorkers);
// Sets the threads of the frames of a block cut into frames (ZstdStreamEncoder::ForBlockFrames), whatever their
// size: `workers` of libzstd's (1 to 16), which change no byte of them.
void setBlockFrameThreads(ZSTD_CCtx* cctx, int workers);
// libzstd's encoder fails only when it can't allocate its context, workspace or workers. Calls without an error
// path (the whole-buffer encoder, parameters) raise std::bad_alloc then, for the operation's GuardAllocation
// (base/memory.h); any other code is a broken promise of the caller (a buffer below the bound, a parameter out of
// range), and the process stops with a message rather than emit a wrong frame.
[[noreturn]] void encoderFailure(size_t code);
// The same failure as an error value, for the calls that have an error path: libzstd's name of it, of kind
// TooLarge when memory ran out.
Error encoderError(size_t code);

}  // namespace qarc
