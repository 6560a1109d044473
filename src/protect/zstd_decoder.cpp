// The Zstandard decoder on libzstd.
//
// The input is walked frame by frame. Skippable frames (magic 0x184D2A50..0x184D2A5F, 4-byte LE length) are
// passed over. Each Zstandard frame's header is checked against the limits first (window, dictionary, declared
// size against what may still be produced), then the frame is fed to libzstd's streaming decoder with a header
// that declares neither content size nor dictionary, so that the produced size is compared with the declared one
// here, where "more" and "fewer" can be told apart. A single-segment frame's window is its content size; it is
// widened to a full block so that a block larger than the declared size is decoded and reported as excess.
//
// Each decoding step is one libzstd call into an output of a given size; its bytes are handed on only when the
// step and the checks after it succeed. ZstdReader::Read always steps kStep bytes at a time (into the caller's
// buffer where that has room, else into its own), so what precedes a fault is the same for every caller.
// The whole-buffer call steps into a vector that grows as bytes are produced, and decodes a frame that declares a
// plausible content size in one shot into exactly that size (falling back to steps to name a failure).
#include "protect/zstd_decoder.h"

#include "base/memory.h"
#include "protect/zstd_internal.h"  // ZSTD_STATIC_LINKING_ONLY: frame headers
#include <zstd_errors.h>

#include <algorithm>
#include <new>
#include <optional>

namespace qarc {
namespace {

constexpr uint32_t kFrameMagic = 0xFD2FB528;
constexpr uint32_t kSkippableMagic = 0x184D2A50;
constexpr uint32_t kSkippableMask = 0xFFFFFFF0;
constexpr size_t kSkippableHeaderSize = 8;
constexpr size_t kMaxFrameHeader = 18;
constexpr int kDecoderWindowLogMax = 29;  // 512 MiB
static_assert(kMaxDecoderWindow == (uint64_t(1) << kDecoderWindowLogMax));
constexpr uint64_t kMaxBlockContent = 128 << 10;  // the format's largest block content
constexpr size_t kBlockHeaderSize = 3;
constexpr size_t kChecksumSize = 4;

constexpr size_t kInputBuffer = size_t(1) << 20;
constexpr size_t kStep = size_t(128) << 10;  // ZSTD_DStreamOutSize(): one full block per step

// Whole-buffer growth: the first step, later steps, and the one-shot ratio (see the header).
constexpr uint64_t kMinGrowth = 128 << 10;
constexpr uint64_t kMaxFirstReserve = 64ull << 20;
constexpr uint64_t kDirectRatio = 32;

const char* const kMagicMismatch = "invalid input: magic number mismatch";
const char* const kWindowExceeded = "window size exceeded";
const char* const kSizeLimit = "decompressed size exceeds configured limit";
const char* const kFrameSizeExceeded = "frame size exceeded";
const char* const kFrameSizeMismatch = "frame size does not match size on stream";
const char* const kChecksumFailed = "CRC check failed";
const char* const kUnknownDictionary = "unknown dictionary";
const char* const kUnexpectedEOF = "unexpected EOF";

// Every fault the input can cause, the decoder's limits included (a damaged header can declare any window), is of
// kind Corrupt; only a failed allocation is not.
Error corrupt(const char* text) { return Error(ErrorKind::Corrupt, text); }

Error errorFromCode(size_t code) {
  switch (ZSTD_getErrorCode(code)) {
    case ZSTD_error_checksum_wrong: return corrupt(kChecksumFailed);
    case ZSTD_error_frameParameter_windowTooLarge: return corrupt(kWindowExceeded);
    case ZSTD_error_dictionary_wrong: return corrupt(kUnknownDictionary);
    case ZSTD_error_prefix_unknown: return corrupt(kMagicMismatch);
    case ZSTD_error_memory_allocation: return OutOfMemory();
    default: return corrupt(ZSTD_getErrorName(code));
  }
}

// The header of the Zstandard frame at the start of `in`, checked against the decoder's limits (window, no
// dictionary, declared size within what may still be produced after `producedSoFar` bytes of at most `limit`).
Result<ZSTD_frameHeader> checkedFrameHeader(ByteSpan in, uint64_t producedSoFar, uint64_t limit) {
  ZSTD_frameHeader fh;
  size_t r = ZSTD_getFrameHeader(&fh, in.data(), in.size());
  if (ZSTD_isError(r)) return Fail(errorFromCode(r));
  if (r > 0) return Fail(corrupt(kUnexpectedEOF));
  if (fh.windowSize > kMaxDecoderWindow) return Fail(corrupt(kWindowExceeded));
  if (fh.dictID != 0) return Fail(corrupt(kUnknownDictionary));
  if (fh.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && fh.frameContentSize > limit - producedSoFar)
    return Fail(corrupt(kSizeLimit));
  return fh;
}

// Window_Descriptor (exponent << 3 | mantissa) for a window of at least `size` bytes.
uint8_t windowDescriptorFor(uint64_t size) {
  int exponent = 0;
  while ((uint64_t(1) << (10 + exponent)) < size) ++exponent;
  return uint8_t(exponent << 3);
}

// What a walk over a frame's block headers tells: its exact compressed size and its number of blocks.
struct FrameExtent {
  size_t size;
  uint64_t blocks;
};

// Walks the block headers of the frame at the start of `in` (header of `headerSize` bytes). Nothing when the frame
// is truncated or has a reserved block type; stepping through it then names the fault.
std::optional<FrameExtent> walkBlocks(ByteSpan in, size_t headerSize, bool checksum) {
  size_t pos = headerSize;
  uint64_t blocks = 0;
  for (bool last = false; !last;) {
    if (in.size() - pos < kBlockHeaderSize) return std::nullopt;
    uint32_t header = in[pos] | (in[pos + 1] << 8) | (uint32_t(in[pos + 2]) << 16);
    last = header & 1;
    uint32_t type = (header >> 1) & 3;
    size_t size = header >> 3;
    if (type == 3) return std::nullopt;
    size_t stored = type == 1 ? 1 : size;  // RLE blocks store one byte
    pos += kBlockHeaderSize;
    if (in.size() - pos < stored) return std::nullopt;
    pos += stored;
    ++blocks;
  }
  if (checksum) {
    if (in.size() - pos < kChecksumSize) return std::nullopt;
    pos += kChecksumSize;
  }
  return FrameExtent{pos, blocks};
}

struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// The input seen through a window: `avail()` bytes at `data()` are read but not yet consumed. Input in memory is
// the window itself; input from a reader goes through a buffer of kInputBuffer bytes.
class InputWindow {
 public:
  InputWindow() = default;
  void reset(ByteSpan memory) {
    read_ = nullptr;
    base_ = memory.data();
    pos_ = 0;
    end_ = memory.size();
    eof_ = true;
    consumed_ = 0;
  }
  void reset(ByteReader read) {
    read_ = std::move(read);
    buf_.resize(kInputBuffer);
    base_ = buf_.data();
    pos_ = end_ = 0;
    eof_ = false;
    consumed_ = 0;
  }

  const uint8_t* data() const { return base_ + pos_; }
  size_t avail() const { return end_ - pos_; }
  void consume(size_t n) {
    pos_ += n;
    consumed_ += n;
  }
  // Input bytes consumed since the reset.
  uint64_t consumed() const { return consumed_; }

  // Reads until at least `n` bytes are available or the input ends.
  Status fill(size_t n) {
    if (eof_) return Ok();
    if (pos_ > 0 && buf_.size() - pos_ < std::max(n, buf_.size() / 2)) {
      std::copy(buf_.begin() + long(pos_), buf_.begin() + long(end_), buf_.begin());
      end_ -= pos_;
      pos_ = 0;
    }
    while (avail() < n && !eof_) {
      auto got = read_(MutableByteSpan(buf_.data() + end_, buf_.size() - end_));
      if (!got) return Forward(got);
      if (*got == 0) eof_ = true;
      end_ += *got;
    }
    return Ok();
  }
  // Drops `n` bytes of input; false when it ends first.
  Result<bool> skip(uint64_t n) {
    while (n > 0) {
      if (avail() == 0) {
        if (auto s = fill(1); !s) return Forward(s);
        if (avail() == 0) return false;
      }
      const size_t step = size_t(std::min<uint64_t>(n, avail()));
      consume(step);
      n -= step;
    }
    return true;
  }

 private:
  ByteReader read_;
  Bytes buf_;
  const uint8_t* base_ = nullptr;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = true;
  uint64_t consumed_ = 0;
};

}  // namespace

struct ZstdReader::Impl {
  enum class State { BetweenFrames, InFrame, Ended };

  InputWindow in;
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx;
  State state = State::BetweenFrames;
  uint64_t total = 0;  // produced over all frames
  uint64_t limit = kMaxDecompressedSize;  // at most this many in all
  std::optional<Error> fault;  // handed out once the bytes before it are

  // Where the frame being decoded (or the one about to start) began: input consumed, output produced.
  ZstdReader::FramePosition frameStart{};
  // The frame being decoded.
  ZSTD_frameHeader fh{};
  uint64_t frameProduced = 0;
  size_t frameInput = 0;  // input available at the frame's start (memory input: the rest of the input)
  uint8_t head[6] = {};
  ZSTD_inBuffer headIn{};

  // Read's own step buffer, for callers whose buffer has less room than a step.
  Bytes stage;
  size_t stagePos = 0, stageEnd = 0;

  Status begin() {
    state = State::BetweenFrames;
    total = 0;
    frameStart = {};
    fault.reset();
    stagePos = stageEnd = 0;
    if (!dctx) {
      dctx.reset(ZSTD_createDCtx());
      if (!dctx || ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kDecoderWindowLogMax))) {
        dctx.reset();
        return Fail(OutOfMemory());
      }
    }
    return Ok();
  }

  bool sized() const { return fh.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN; }

  // Between frames: passes over skippable frames and starts the next Zstandard frame, or notes the clean end.
  Status nextFrame() {
    frameStart = {in.consumed(), total};
    if (auto s = in.fill(kMaxFrameHeader); !s) return s;
    if (in.avail() == 0) {
      state = State::Ended;
      return Ok();
    }
    if (in.avail() < 4) return Fail(corrupt(kUnexpectedEOF));
    const uint32_t magic = LoadU32(in.data());
    if ((magic & kSkippableMask) == kSkippableMagic) {
      if (in.avail() < kSkippableHeaderSize) return Fail(corrupt(kUnexpectedEOF));
      const uint32_t size = LoadU32(in.data() + 4);
      in.consume(kSkippableHeaderSize);
      auto skipped = in.skip(size);
      if (!skipped) return Forward(skipped);
      if (!*skipped) return Fail(corrupt(kUnexpectedEOF));
      return Ok();
    }
    if (magic != kFrameMagic) return Fail(corrupt(kMagicMismatch));
    auto checked = checkedFrameHeader(ByteSpan(in.data(), in.avail()), total, limit);
    if (!checked) return Forward(checked);
    fh = *checked;
    size_t r = ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only);
    if (ZSTD_isError(r)) return Fail(errorFromCode(r));
    const bool singleSegment = (in.data()[4] & 0x20) != 0;
    StoreU32(head, kFrameMagic);
    head[4] = fh.checksumFlag ? 0x04 : 0x00;
    head[5] = singleSegment ? windowDescriptorFor(std::max<uint64_t>(fh.frameContentSize, kMaxBlockContent))
                            : in.data()[5];
    headIn = {head, sizeof head, 0};
    frameInput = in.avail();
    in.consume(fh.headerSize);
    frameProduced = 0;
    state = State::InFrame;
    return Ok();
  }

  // One libzstd call of the current frame into `dst`. Returns the bytes it produced when they may be handed on;
  // a fault found after them (the input ended early, the frame fell short of its declared size) goes to `fault`.
  //
  // A sized frame's step has room for one byte more than the frame may still produce: libzstd decodes block after
  // block within one call, so with more room a damaged block behind an oversized one would be reported instead of
  // the excess, or not, depending on how much input had arrived; with this room the call stops at the first block
  // that passes the declared size.
  Result<size_t> step(MutableByteSpan dst) {
    if (sized()) dst = dst.first(size_t(std::min<uint64_t>(dst.size(), fh.frameContentSize - frameProduced + 1)));
    const bool onHead = headIn.pos < headIn.size;
    if (!onHead && in.avail() == 0)
      if (auto s = in.fill(1); !s) return Forward(s);
    ZSTD_inBuffer body{in.data(), in.avail(), 0};
    ZSTD_inBuffer& src = onHead ? headIn : body;
    ZSTD_outBuffer out{dst.data(), dst.size(), 0};
    const size_t r = ZSTD_decompressStream(dctx.get(), &out, &src);
    if (!onHead) in.consume(body.pos);
    total += out.pos;
    frameProduced += out.pos;
    if (ZSTD_isError(r)) return Fail(errorFromCode(r));
    if (total > limit) return Fail(corrupt(kSizeLimit));
    if (sized() && frameProduced > fh.frameContentSize) return Fail(corrupt(kFrameSizeExceeded));
    if (r == 0 && !onHead) {
      state = State::BetweenFrames;
      if (sized() && frameProduced != fh.frameContentSize) fault = corrupt(kFrameSizeMismatch);
    } else if (!onHead && in.avail() == 0 && out.pos < out.size) {
      if (auto s = in.fill(1); !s) fault = s.error();
      else if (in.avail() == 0) fault = corrupt(kUnexpectedEOF);
    }
    return out.pos;
  }

  Result<size_t> read(MutableByteSpan out) {
    size_t n = 0;
    while (n < out.size()) {
      if (stagePos < stageEnd) {
        const size_t take = std::min(out.size() - n, stageEnd - stagePos);
        std::copy_n(stage.data() + stagePos, take, out.data() + n);
        stagePos += take;
        n += take;
        continue;
      }
      if (fault || state == State::Ended) break;
      if (state == State::BetweenFrames) {
        if (auto s = nextFrame(); !s) fault = s.error();
        continue;
      }
      const bool direct = out.size() - n >= kStep;
      if (!direct && stage.size() < kStep) stage.resize(kStep);
      auto got = step(direct ? out.subspan(n, kStep) : MutableByteSpan(stage.data(), kStep));
      if (!got) {
        fault = got.error();
        break;
      }
      if (direct) {
        n += *got;
      } else {
        stagePos = 0;
        stageEnd = *got;
      }
    }
    if (n == 0 && fault) return Fail(*fault);
    return n;
  }

  // The frame at the start of the input decoded in one shot into exactly its declared size at `out[len..]`, when
  // it declares a plausible size. False when it does not apply or fails; nothing is consumed then.
  bool oneShot(Bytes& out, size_t& len) {
    if (in.avail() < 4 || LoadU32(in.data()) != kFrameMagic) return false;
    const ByteSpan rest(in.data(), in.avail());
    auto checked = checkedFrameHeader(rest, total, limit);
    if (!checked || checked->frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) return false;
    const ZSTD_frameHeader& h = *checked;
    const uint64_t fcs = h.frameContentSize;
    std::optional<FrameExtent> extent = walkBlocks(rest, h.headerSize, h.checksumFlag);
    if (!extent || fcs > extent->blocks * std::min<uint64_t>(h.blockSizeMax, kMaxBlockContent) ||
        fcs > std::max<uint64_t>(kMaxFirstReserve, kDirectRatio * extent->size))
      return false;
    if (out.size() - len < fcs) {
      out.reserve(len + size_t(fcs));
      out.resize(len + size_t(fcs));
    }
    const size_t r = ZSTD_decompressDCtx(dctx.get(), out.data() + len, size_t(fcs), rest.data(), extent->size);
    if (ZSTD_isError(r) || r != fcs) return false;
    len += size_t(fcs);
    total += fcs;
    in.consume(extent->size);
    return true;
  }

  // The whole input in memory, decoded into `out` from its start; `out` grows as bytes are produced and is never
  // shrunk (what lies past the returned length is left as it was), so a reused buffer costs no fill.
  Result<size_t> decodeAll(ByteSpan input, Bytes& out) {
    if (input.empty()) return size_t(0);
    if (auto s = begin(); !s) return Forward(s);
    in.reset(input);
    size_t len = 0;
    while (state != State::Ended) {
      if (state == State::BetweenFrames) {
        if (oneShot(out, len)) continue;
        if (auto s = nextFrame(); !s) return Forward(s);
        continue;
      }
      if (out.size() == len) {
        uint64_t step = frameProduced == 0
                            ? std::clamp<uint64_t>(4 * uint64_t(frameInput), kMinGrowth, kMaxFirstReserve)
                            : std::max(frameProduced, kMinGrowth);
        if (sized() && frameProduced < fh.frameContentSize)
          step = std::min<uint64_t>(step, fh.frameContentSize - frameProduced);
        step = std::min<uint64_t>(step, limit + 1 - len);  // enough to see the limit passed
        out.reserve(len + size_t(step));  // exactly: the vector's own growth could double the allocation
        out.resize(len + size_t(step));
      }
      // Never more room than it takes to see the limit passed, however large a reused buffer is: libzstd goes on
      // from block to block within one call, and would report damage behind the limit instead of the excess.
      const size_t room = size_t(std::min<uint64_t>(out.size() - len, limit + 1 - len));
      auto got = step(MutableByteSpan(out.data() + len, room));
      if (!got) return Forward(got);
      len += *got;
      if (fault) return Fail(*fault);
    }
    return len;
  }

  // Everything the input yields, handed to `sink` step by step (see ZstdDecompressStream).
  Status pump(const ByteSink& sink) {
    if (steps.size() < kStep) steps.resize(kStep);
    for (;;) {
      auto n = read(steps);
      if (!n) return Forward(n);
      if (*n == 0) return Ok();
      if (auto s = sink(ByteSpan(steps.data(), *n)); !s) return s;
    }
  }
  Bytes steps;  // pump's buffer, kept across inputs
};

ZstdReader::ZstdReader(ByteReader read) : impl_(std::make_unique<Impl>()) {
  if (auto s = impl_->begin(); !s) impl_->fault = s.error();
  impl_->in.reset(std::move(read));
}

ZstdReader::ZstdReader(ByteSpan input) : impl_(std::make_unique<Impl>()) {
  if (auto s = impl_->begin(); !s) impl_->fault = s.error();
  impl_->in.reset(input);
}

ZstdReader::ZstdReader(ByteReader read, uint64_t limit) : ZstdReader(std::move(read)) {
  impl_->limit = std::min(limit, kMaxDecompressedSize);
}

ZstdReader::ZstdReader(ByteSpan input, uint64_t limit) : ZstdReader(input) {
  impl_->limit = std::min(limit, kMaxDecompressedSize);
}

ZstdReader::ZstdReader(ZstdReader&&) noexcept = default;
ZstdReader& ZstdReader::operator=(ZstdReader&&) noexcept = default;
ZstdReader::~ZstdReader() = default;

uint64_t ZstdReader::InputConsumed() const { return impl_->in.consumed(); }

ZstdReader::FramePosition ZstdReader::FrameStart() const { return impl_->frameStart; }

Result<size_t> ZstdReader::Read(MutableByteSpan out) {
  auto n = GuardAllocation([&] { return impl_->read(out); });
  if (!n) impl_->fault = n.error();
  return n;
}

ZstdDecoder::ZstdDecoder() : impl_(std::make_unique<ZstdReader::Impl>()) {}
ZstdDecoder::ZstdDecoder(ZstdDecoder&&) noexcept = default;
ZstdDecoder& ZstdDecoder::operator=(ZstdDecoder&&) noexcept = default;
ZstdDecoder::~ZstdDecoder() = default;

Result<Bytes> ZstdDecoder::Decompress(ByteSpan input, uint64_t limit) {
  impl_->limit = std::min(limit, kMaxDecompressedSize);
  return GuardAllocation([&]() -> Result<Bytes> {
    Bytes out;
    auto len = impl_->decodeAll(input, out);
    if (!len) return Forward(len);
    out.resize(*len);
    return out;
  });
}

Result<ByteSpan> ZstdDecoder::DecompressInto(ByteSpan input, Bytes& buffer, uint64_t limit) {
  impl_->limit = std::min(limit, kMaxDecompressedSize);
  auto len = GuardAllocation([&] { return impl_->decodeAll(input, buffer); });
  if (!len) return Forward(len);
  return ByteSpan(buffer.data(), *len);
}

Status ZstdDecoder::DecompressStream(ByteSpan input, const ByteSink& sink, uint64_t limit) {
  return GuardAllocation([&]() -> Status {
    if (auto s = impl_->begin(); !s) return s;
    impl_->limit = std::min(limit, kMaxDecompressedSize);
    impl_->in.reset(input);
    return impl_->pump(sink);
  });
}

Status ZstdDecoder::DecompressStream(const ByteReader& read, const ByteSink& sink, uint64_t limit) {
  return GuardAllocation([&]() -> Status {
    if (auto s = impl_->begin(); !s) return s;
    impl_->limit = std::min(limit, kMaxDecompressedSize);
    impl_->in.reset(read);
    return impl_->pump(sink);
  });
}

Result<Bytes> ZstdDecompress(ByteSpan input) {
  return GuardAllocation([&] { return ZstdDecoder().Decompress(input); });
}

Result<Bytes> ZstdDecompress(ByteSpan input, uint64_t limit) {
  return GuardAllocation([&] { return ZstdDecoder().Decompress(input, limit); });
}

Status ZstdDecompressStream(const ByteReader& read, const ByteSink& sink, uint64_t limit) {
  return GuardAllocation([&]() -> Status {
    ZstdReader reader(read, limit);
    Bytes buffer(kStep);
    for (;;) {
      auto n = reader.Read(buffer);
      if (!n) return Forward(n);
      if (*n == 0) return Ok();
      if (auto s = sink(ByteSpan(buffer.data(), *n)); !s) return s;
    }
  });
}

uint64_t ZstdDecompressedBound(ByteSpan input) {
  if (input.empty()) return 0;
  unsigned long long bound = ZSTD_decompressBound(input.data(), input.size());
  return bound == ZSTD_CONTENTSIZE_ERROR ? UINT64_MAX : uint64_t(bound);
}

std::optional<uint64_t> ZstdDeclaredSize(ByteSpan input) {
  if (input.empty()) return 0;
  const unsigned long long size = ZSTD_findDecompressedSize(input.data(), input.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return std::nullopt;
  return uint64_t(size);
}

}  // namespace qarc
