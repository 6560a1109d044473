// Zstandard profile on libzstd.
//
// Encoder: one ZSTD_CCtx per instance whose parameters are set once (the threads excepted, set for each frame by
// its size); every call is a single ZSTD_compress2, which resets the session but keeps the parameters, so each
// call yields exactly one independent frame.

#include "protect/zstd_profile.h"

#include "base/memory.h"
#include "base/workers.h"
#include "protect/zstd_internal.h"  // ZSTD_STATIC_LINKING_ONLY: maxBlockSize, literal mode
#include <zstd_errors.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace qarc {
namespace {

struct ClassLimits {
  int windowLog;
  int maxBlockSize;
  ZSTD_paramSwitch_e literalCompression;
};

// Blocks without matches: libzstd has no switch for "store raw only when no match was found"; it already stores
// a block raw whenever coding does not make it smaller, and entropy-codes literals when that pays. Turning
// literal compression off for the fastest and default classes (ZSTD_ps_disable) was measured on 64 MiB of mixed
// text-like and random data: about 9% larger output at level 1 and 4% at level 3 for about 10% more speed, so
// every class keeps libzstd's automatic choice (ZSTD_ps_auto). No reader depends on this choice.
ClassLimits LimitsFor(EncoderClass c) {
  if (c == EncoderClass::Fastest) return {22, 64 << 10, ZSTD_ps_auto};
  return {23, 128 << 10, ZSTD_ps_auto};
}

// 1..22 as is, 0 -> 1, negative -> libzstd's fast levels down to its minimum, above 22 -> 22.
// Overlap of a parallel frame's jobs: each job starts with the full window of the input before it (libzstd's
// default for the fast strategies is an eighth of it). Measured at level 3 on 267 MB of text (headers and
// documentation): the default made the frame 1.1% larger than one thread's, the full window 0.6% smaller, for
// about 2% more processor time.
constexpr int kParallelOverlapLog = 9;


int libzstdLevel(int64_t level) {
  if (level >= 1) return int(std::min<int64_t>(level, ZSTD_maxCLevel()));
  if (level == 0) return 1;
  return int(std::max<int64_t>(level, ZSTD_minCLevel()));
}

}  // namespace

[[noreturn]] void encoderFailure(size_t code) {
  if (ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) throw std::bad_alloc();
  std::fprintf(stderr, "qarc: zstd encoder failure: %s\n", ZSTD_getErrorName(code));
  std::abort();
}

Error encoderError(size_t code) {
  if (ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) return OutOfMemory(ZSTD_getErrorName(code));
  return Error(ZSTD_getErrorName(code));
}

namespace {

void setParameter(ZSTD_CCtx* cctx, ZSTD_cParameter p, int value) {
  size_t r = ZSTD_CCtx_setParameter(cctx, p, value);
  if (ZSTD_isError(r)) encoderFailure(r);
}

}  // namespace

namespace {

// A libzstd built without threads has no workers to give: its frames are all made on one thread, as valid.
bool threadedLibrary() {
  static const bool threaded = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers).upperBound > 0;
  return threaded;
}

// Frames of a block cut into frames: libzstd's workers, at least one, in jobs of kBlockFrameJob input bytes (libzstd
// raises that to what the window needs), each job seeing the full window before it. Measured at level 3 in frames
// of 32 MiB (headers, documentation, binaries): 0.3% smaller to 9% smaller than one thread's frames, whose
// match-finder tables go stale over a long input, and 11 MiB of context instead of 41 MiB with libzstd's own job
// size; at level 9 its own size (8 MiB) is kept, for 52 MiB instead of 172 MiB.
constexpr int kBlockFrameJob = 2 << 20;

}  // namespace

void setFrameThreads(ZSTD_CCtx* cctx, uint64_t size, int frameWorkers) {
  if (!threadedLibrary()) return;
  const int workers = size >= kParallelFrameMin ? ParallelFrameWorkers(frameWorkers) : 0;
  setParameter(cctx, ZSTD_c_nbWorkers, workers);
  if (workers > 0) setParameter(cctx, ZSTD_c_overlapLog, kParallelOverlapLog);
}

void setBlockFrameThreads(ZSTD_CCtx* cctx, int workers) {
  if (!threadedLibrary()) return;
  setParameter(cctx, ZSTD_c_nbWorkers, std::clamp(workers, 1, 16));
  setParameter(cctx, ZSTD_c_overlapLog, kParallelOverlapLog);
  setParameter(cctx, ZSTD_c_jobSize, kBlockFrameJob);
}

uint64_t GlobalFrameSize(int64_t compressionLevel) {
  const EncoderClass c = ClassForLevel(compressionLevel);
  const bool wideWindow = c == EncoderClass::Better || c == EncoderClass::Best;
  return uint64_t(wideWindow ? 64 : 32) << 20;
}

uint64_t ZstdCompressBound(uint64_t n) { return ZSTD_COMPRESSBOUND(n); }

EncoderClass ClassForLevel(int64_t level) {
  if (level < 3) return EncoderClass::Fastest;
  if (level < 6) return EncoderClass::Default;
  if (level < 10) return EncoderClass::Better;
  return EncoderClass::Best;
}

int ParallelFrameWorkers(int frameWorkers) {
  if (frameWorkers > 0) return frameWorkers;
  return int(std::clamp(UsableThreads(), 1u, 16u));
}

// ---------------------------------------------------------------------------------------------------- encoder

struct ZstdEncoder::Impl {
  ZSTD_CCtx* cctx = nullptr;
  EncoderClass cls = EncoderClass::Default;
  int frameWorkers = 0;
  ~Impl() { ZSTD_freeCCtx(cctx); }
};

ZSTD_CCtx* newProfileContext(int64_t compressionLevel) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  if (c == nullptr) throw std::bad_alloc();
  const int level = libzstdLevel(compressionLevel);
  const ClassLimits limits = LimitsFor(ClassForLevel(compressionLevel));
  // The class window is a ceiling: a level that works with a smaller window keeps it.
  const int levelWindowLog = int(ZSTD_getCParams(level, ZSTD_CONTENTSIZE_UNKNOWN, 0).windowLog);
  setParameter(c, ZSTD_c_compressionLevel, level);
  setParameter(c, ZSTD_c_windowLog, std::min(levelWindowLog, limits.windowLog));
  setParameter(c, ZSTD_c_maxBlockSize, limits.maxBlockSize);
  setParameter(c, ZSTD_c_literalCompressionMode, limits.literalCompression);
  setParameter(c, ZSTD_c_checksumFlag, 1);
  setParameter(c, ZSTD_c_dictIDFlag, 0);
  setParameter(c, ZSTD_c_contentSizeFlag, 1);
  return c;
}

ZstdEncoder::ZstdEncoder(int64_t compressionLevel, int frameWorkers) : impl_(std::make_unique<Impl>()) {
  impl_->cls = ClassForLevel(compressionLevel);
  impl_->frameWorkers = frameWorkers;
  impl_->cctx = newProfileContext(compressionLevel);
}

ZstdEncoder ZstdEncoder::ForIndex() { return ZstdEncoder(3); }

ZstdEncoder::ZstdEncoder(ZstdEncoder&&) noexcept = default;
ZstdEncoder& ZstdEncoder::operator=(ZstdEncoder&&) noexcept = default;
ZstdEncoder::~ZstdEncoder() = default;

EncoderClass ZstdEncoder::encoderClass() const { return impl_->cls; }

size_t ZstdEncoder::CompressInto(ByteSpan input, MutableByteSpan out) {
  if (input.empty()) return 0;
  ZSTD_CCtx_reset(impl_->cctx, ZSTD_reset_session_only);
  setFrameThreads(impl_->cctx, input.size(), impl_->frameWorkers);
  size_t written = ZSTD_compress2(impl_->cctx, out.data(), out.size(), input.data(), input.size());
  if (ZSTD_isError(written)) encoderFailure(written);
  return written;
}

void ZstdEncoder::CompressAppend(ByteSpan input, Bytes& out) {
  if (input.empty()) return;
  const size_t start = out.size();
  const size_t bound = ZSTD_compressBound(input.size());
  out.resize(start + bound);
  out.resize(start + CompressInto(input, MutableByteSpan(out.data() + start, bound)));
}

Bytes ZstdEncoder::Compress(ByteSpan input) {
  Bytes out;
  CompressAppend(input, out);
  // Give back the unused bound when the frame is much smaller than the input (one copy of the small frame).
  if (out.size() < out.capacity() / 2) out.shrink_to_fit();
  return out;
}

}  // namespace qarc
