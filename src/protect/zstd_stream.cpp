// Streaming Zstandard on libzstd.
//
// The decoder walks the input frame by frame like the whole-buffer decoder: skippable frames are passed over;
// each Zstandard frame's header is checked against the limits, then the frame is fed to the streaming decoder
// with a header that declares neither content size nor dictionary, so that the produced size is compared with the
// declared one here, where "more" and "fewer" can be told apart. Input is held in a buffer of kInputBuffer bytes.
#include "protect/zstd_stream.h"

#include <algorithm>
#include <new>

#include "protect/zstd_internal.h"

namespace qarc {

// ---------------------------------------------------------------------------------------------------- encoder

struct ZstdStreamEncoder::Impl {
  ZSTD_CCtx* cctx = nullptr;
  uint64_t pledged = 0;
  Bytes out;
  ~Impl() { ZSTD_freeCCtx(cctx); }

  // Runs the encoder over `in` with `mode` until it has taken all input (and, when ending, flushed everything).
  Status drive(ByteSpan in, ZSTD_EndDirective mode, const ByteSink& sink) {
    ZSTD_inBuffer src{in.data(), in.size(), 0};
    for (;;) {
      ZSTD_outBuffer dst{out.data(), out.size(), 0};
      size_t left = ZSTD_compressStream2(cctx, &dst, &src, mode);
      if (ZSTD_isError(left)) return Fail(ZSTD_getErrorName(left));
      if (dst.pos > 0)
        if (auto s = sink(ByteSpan(out.data(), dst.pos)); !s) return s;
      const bool done = mode == ZSTD_e_end ? left == 0 : src.pos == src.size;
      if (done) return Ok();
    }
  }
};

ZstdStreamEncoder::ZstdStreamEncoder(int64_t compressionLevel) : impl_(std::make_unique<Impl>()) {
  impl_->cctx = newProfileContext(compressionLevel);
  impl_->out.resize(ZSTD_CStreamOutSize());
}

ZstdStreamEncoder::ZstdStreamEncoder(ZstdStreamEncoder&&) noexcept = default;
ZstdStreamEncoder& ZstdStreamEncoder::operator=(ZstdStreamEncoder&&) noexcept = default;
ZstdStreamEncoder::~ZstdStreamEncoder() = default;

void ZstdStreamEncoder::Begin(uint64_t size) {
  ZSTD_CCtx_reset(impl_->cctx, ZSTD_reset_session_only);
  size_t r = ZSTD_CCtx_setPledgedSrcSize(impl_->cctx, size);
  if (ZSTD_isError(r)) encoderFailure(ZSTD_getErrorName(r));
  impl_->pledged = size;
}

Status ZstdStreamEncoder::Update(ByteSpan input, const ByteSink& sink) {
  if (input.empty()) return Ok();
  return impl_->drive(input, ZSTD_e_continue, sink);
}

Status ZstdStreamEncoder::Finish(const ByteSink& sink) {
  if (impl_->pledged == 0) return Ok();  // empty input: no frame at all
  return impl_->drive({}, ZSTD_e_end, sink);
}

// ---------------------------------------------------------------------------------------------------- decoder

namespace {

constexpr size_t kInputBuffer = size_t(1) << 20;
constexpr size_t kMaxFrameHeader = 18;

// The input seen through a buffer: `avail()` bytes at `data()` are read but not yet consumed.
class InputWindow {
 public:
  explicit InputWindow(const ByteReader& read) : read_(read), buf_(kInputBuffer) {}

  const uint8_t* data() const { return buf_.data() + pos_; }
  size_t avail() const { return end_ - pos_; }
  void consume(size_t n) { pos_ += n; }

  // Reads until at least `n` bytes are available or the input ends.
  Status fill(size_t n) {
    if (pos_ > 0 && buf_.size() - pos_ < std::max(n, buf_.size() / 2)) {
      std::copy(buf_.begin() + long(pos_), buf_.begin() + long(end_), buf_.begin());
      end_ -= pos_;
      pos_ = 0;
    }
    while (avail() < n && !eof_) {
      auto got = read_(MutableByteSpan(buf_.data() + end_, buf_.size() - end_));
      if (!got) return Fail(got.error());
      if (*got == 0) eof_ = true;
      end_ += *got;
    }
    return Ok();
  }
  // Drops `n` bytes of input; false when it ends first.
  Result<bool> skip(uint64_t n) {
    while (n > 0) {
      if (avail() == 0) {
        if (auto s = fill(1); !s) return Fail(s.error());
        if (avail() == 0) return false;
      }
      const size_t step = size_t(std::min<uint64_t>(n, avail()));
      consume(step);
      n -= step;
    }
    return true;
  }

 private:
  const ByteReader& read_;
  Bytes buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

class StreamDecoder {
 public:
  StreamDecoder(const ByteReader& read, const ByteSink& sink) : in_(read), sink_(sink) {}

  Status run() {
    dctx_.reset(newProfileDecoder());
    if (!dctx_) return Fail(kOutOfMemory);
    out_.resize(ZSTD_DStreamOutSize());
    for (;;) {
      if (auto s = in_.fill(kMaxFrameHeader); !s) return s;
      if (in_.avail() == 0) return Ok();
      if (in_.avail() < 4) return Fail(kUnexpectedEOF);
      const uint32_t magic = LoadU32(in_.data());
      Status s = (magic & kSkippableMask) == kSkippableMagic ? skippable()
                 : magic == kFrameMagic                       ? frame()
                                                              : Status(Fail(kMagicMismatch));
      if (!s) return s;
    }
  }

 private:
  Status skippable() {
    if (in_.avail() < kSkippableHeaderSize) return Fail(kUnexpectedEOF);
    const uint32_t size = LoadU32(in_.data() + 4);
    in_.consume(kSkippableHeaderSize);
    auto skipped = in_.skip(size);
    if (!skipped) return Fail(skipped.error());
    if (!*skipped) return Fail(kUnexpectedEOF);
    return Ok();
  }

  Status frame() {
    auto checked = checkedFrameHeader(ByteSpan(in_.data(), in_.avail()), total_);
    if (!checked) return Fail(checked.error());
    const ZSTD_frameHeader& fh = *checked;
    const bool sized = fh.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN;
    const uint64_t fcs = fh.frameContentSize;
    size_t r = ZSTD_DCtx_reset(dctx_.get(), ZSTD_reset_session_only);
    if (ZSTD_isError(r)) return Fail(errorFromCode(r));

    const bool singleSegment = (in_.data()[4] & 0x20) != 0;
    uint8_t header[6];
    StoreU32(header, kFrameMagic);
    header[4] = fh.checksumFlag ? 0x04 : 0x00;
    header[5] = singleSegment ? windowDescriptorFor(std::max(fcs, kMaxBlockContent)) : in_.data()[5];
    in_.consume(fh.headerSize);
    ZSTD_inBuffer head{header, sizeof header, 0};

    uint64_t produced = 0;
    for (;;) {
      const bool onHead = head.pos < head.size;
      if (!onHead && in_.avail() == 0)
        if (auto s = in_.fill(1); !s) return s;
      ZSTD_inBuffer body{in_.data(), in_.avail(), 0};
      ZSTD_inBuffer& src = onHead ? head : body;
      ZSTD_outBuffer dst{out_.data(), out_.size(), 0};
      r = ZSTD_decompressStream(dctx_.get(), &dst, &src);
      if (!onHead) in_.consume(body.pos);
      total_ += dst.pos;
      produced += dst.pos;
      if (ZSTD_isError(r)) return Fail(errorFromCode(r));
      if (total_ > kMaxDecompressedSize) return Fail(kSizeLimit);
      if (sized && produced > fcs) return Fail(kFrameSizeExceeded);
      if (dst.pos > 0)
        if (auto s = sink_(ByteSpan(out_.data(), dst.pos)); !s) return s;
      if (r == 0 && !onHead) break;
      if (!onHead && in_.avail() == 0 && dst.pos < dst.size) {
        if (auto s = in_.fill(1); !s) return s;
        if (in_.avail() == 0) return Fail(kUnexpectedEOF);
      }
    }
    if (sized && produced != fcs) return Fail(kFrameSizeMismatch);
    return Ok();
  }

  InputWindow in_;
  const ByteSink& sink_;
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx_;
  Bytes out_;
  uint64_t total_ = 0;
};

}  // namespace

uint64_t ZstdDecompressedBound(ByteSpan input) {
  if (input.empty()) return 0;
  unsigned long long bound = ZSTD_decompressBound(input.data(), input.size());
  return bound == ZSTD_CONTENTSIZE_ERROR ? UINT64_MAX : uint64_t(bound);
}

Status ZstdDecompressStream(const ByteReader& read, const ByteSink& sink) {
  try {
    return StreamDecoder(read, sink).run();
  } catch (const std::bad_alloc&) {
    return Fail(kOutOfMemory);
  }
}

}  // namespace qarc
