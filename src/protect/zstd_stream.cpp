// Streaming Zstandard encoder on libzstd: one context with the profile's class parameters, one pledged frame at a
// time.
#include "protect/zstd_stream.h"

#include <algorithm>
#include <new>

#include "base/memory.h"
#include "protect/zstd_internal.h"

namespace qarc {

// ---------------------------------------------------------------------------------------------------- encoder

struct ZstdStreamEncoder::Impl {
  ZSTD_CCtx* cctx = nullptr;
  uint64_t pledged = 0;
  int frameWorkers = 0;
  bool blockFrames = false;  // ForBlockFrames
  bool ended = false;  // the frame was made in one call
  Bytes out;
  ~Impl() { ZSTD_freeCCtx(cctx); }

  // Runs the encoder over `in` with `mode` until it has taken all input (and, when ending, flushed everything).
  Status drive(ByteSpan in, ZSTD_EndDirective mode, const ByteSink& sink) {
    ZSTD_inBuffer src{in.data(), in.size(), 0};
    for (;;) {
      ZSTD_outBuffer dst{out.data(), out.size(), 0};
      size_t left = ZSTD_compressStream2(cctx, &dst, &src, mode);
      if (ZSTD_isError(left)) return Fail(encoderError(left));
      if (dst.pos > 0)
        if (auto s = sink(ByteSpan(out.data(), dst.pos)); !s) return s;
      const bool done = mode == ZSTD_e_end ? left == 0 : src.pos == src.size;
      if (done) return Ok();
    }
  }
};

ZstdStreamEncoder::ZstdStreamEncoder(int64_t compressionLevel, int frameWorkers) : impl_(std::make_unique<Impl>()) {
  impl_->frameWorkers = frameWorkers;
  impl_->cctx = newProfileContext(compressionLevel);
  impl_->out.resize(ZSTD_CStreamOutSize());
}

ZstdStreamEncoder ZstdStreamEncoder::ForBlockFrames(int64_t compressionLevel, int workers) {
  ZstdStreamEncoder e(compressionLevel, workers);
  e.impl_->blockFrames = true;
  return e;
}

ZstdStreamEncoder::ZstdStreamEncoder(ZstdStreamEncoder&&) noexcept = default;
ZstdStreamEncoder& ZstdStreamEncoder::operator=(ZstdStreamEncoder&&) noexcept = default;
ZstdStreamEncoder::~ZstdStreamEncoder() = default;

Status ZstdStreamEncoder::Begin(uint64_t size) {
  ZSTD_CCtx_reset(impl_->cctx, ZSTD_reset_session_only);
  if (impl_->blockFrames) setBlockFrameThreads(impl_->cctx, impl_->frameWorkers);
  else setFrameThreads(impl_->cctx, size, impl_->frameWorkers);
  size_t r = ZSTD_CCtx_setPledgedSrcSize(impl_->cctx, size);
  if (ZSTD_isError(r)) return Fail(encoderError(r));
  impl_->pledged = size;
  impl_->ended = false;
  return Ok();
}

Status ZstdStreamEncoder::Update(ByteSpan input, const ByteSink& sink) {
  if (input.empty()) return Ok();
  return impl_->drive(input, ZSTD_e_continue, sink);
}

Status ZstdStreamEncoder::UpdateWhole(ByteSpan input, const ByteSink& sink) {
  if (input.size() != impl_->pledged) return Fail("input differs from the pledged size");
  if (input.empty()) return Ok();
  // ZSTD_compress2 resets the session and keeps the parameters: the frame of the whole-buffer encoder.
  Bytes frame;
  ReserveLarge(frame, ZSTD_compressBound(input.size()));
  frame.resize(ZSTD_compressBound(input.size()));
  const size_t n = ZSTD_compress2(impl_->cctx, frame.data(), frame.size(), input.data(), input.size());
  if (ZSTD_isError(n)) return Fail(encoderError(n));
  impl_->ended = true;
  return sink(ByteSpan(frame.data(), n));
}

Status ZstdStreamEncoder::Finish(const ByteSink& sink) {
  if (impl_->pledged == 0 || impl_->ended) return Ok();  // empty input: no frame at all
  return impl_->drive({}, ZSTD_e_end, sink);
}

}  // namespace qarc
