// Zstandard profile on libzstd.
//
// Encoder: one ZSTD_CCtx per instance whose parameters are set once; every call is a single ZSTD_compress2, which
// resets the session but keeps the parameters, so each call yields exactly one independent frame.
//
// Decoder: the input is walked frame by frame. Skippable frames (magic 0x184D2A50..0x184D2A5F, 4-byte LE length)
// are passed over. For each Zstandard frame the header is checked against the limits first (window, dictionary,
// declared size against the per-call output limit), then the frame is decoded:
//  - directly into the output in one shot when it declares its content size and that size is plausible (no more
//    than its blocks can produce, and within a bounded multiple of its compressed size), or
//  - by streaming into an output that grows only as bytes are produced, for frames without a declared size, for
//    implausible declarations, and to name the exact failure when the one-shot decode fails.
// The streaming decoder is fed the frame with its content size removed from the header, so that the produced
// size is compared with the declared one here, where "more" and "fewer" can be told apart.
#include "protect/zstd_profile.h"

#include "protect/zstd_internal.h"  // ZSTD_STATIC_LINKING_ONLY: maxBlockSize, literal mode, frame headers
#include <zstd_errors.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>

namespace qarc {
namespace {

constexpr size_t kBlockHeaderSize = 3;
constexpr size_t kChecksumSize = 4;
constexpr uint64_t kMinGrowth = 128 << 10;
constexpr uint64_t kMaxFirstReserve = 64ull << 20;
// The one-shot path preallocates a frame's declared size only up to this multiple of its compressed size
// (or kMaxFirstReserve, whichever is larger); beyond it the output grows with what is produced.
constexpr uint64_t kDirectRatio = 32;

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
int libzstdLevel(int64_t level) {
  if (level >= 1) return int(std::min<int64_t>(level, ZSTD_maxCLevel()));
  if (level == 0) return 1;
  return int(std::max<int64_t>(level, ZSTD_minCLevel()));
}

}  // namespace

// libzstd fails to compress only when it cannot allocate its context or workspace; compression has no error
// path in the interface, so this ends the process with a message instead of emitting a wrong frame.
[[noreturn]] void encoderFailure(const char* what) {
  std::fprintf(stderr, "qarc: zstd encoder failure: %s\n", what);
  std::abort();
}

namespace {

void setParameter(ZSTD_CCtx* cctx, ZSTD_cParameter p, int value) {
  size_t r = ZSTD_CCtx_setParameter(cctx, p, value);
  if (ZSTD_isError(r)) encoderFailure(ZSTD_getErrorName(r));
}

// What a walk over a frame's block headers tells: its exact compressed size and its number of blocks.
struct FrameExtent {
  size_t size;
  uint64_t blocks;
};

// Walks the block headers of the frame at the start of `in` (header of `headerSize` bytes). Returns nothing when
// the frame is truncated or has a reserved block type; the streaming decoder then names the fault.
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

}  // namespace

uint8_t windowDescriptorFor(uint64_t size) {
  int exponent = 0;
  while ((uint64_t(1) << (10 + exponent)) < size) ++exponent;
  return uint8_t(exponent << 3);
}

Error errorFromCode(size_t code) {
  switch (ZSTD_getErrorCode(code)) {
    case ZSTD_error_checksum_wrong: return Error(kChecksumFailed);
    case ZSTD_error_frameParameter_windowTooLarge: return Error(kWindowExceeded);
    case ZSTD_error_dictionary_wrong: return Error(kUnknownDictionary);
    case ZSTD_error_prefix_unknown: return Error(kMagicMismatch);
    case ZSTD_error_memory_allocation: return Error(kOutOfMemory);
    default: return Error(ZSTD_getErrorName(code));
  }
}

ZSTD_DCtx* newProfileDecoder() {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (d == nullptr) return nullptr;
  if (ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, kDecoderWindowLogMax))) {
    ZSTD_freeDCtx(d);
    return nullptr;
  }
  return d;
}

EncoderClass ClassForLevel(int64_t level) {
  if (level < 3) return EncoderClass::Fastest;
  if (level < 6) return EncoderClass::Default;
  if (level < 10) return EncoderClass::Better;
  return EncoderClass::Best;
}

// ---------------------------------------------------------------------------------------------------- encoder

struct ZstdEncoder::Impl {
  ZSTD_CCtx* cctx = nullptr;
  EncoderClass cls = EncoderClass::Default;
  ~Impl() { ZSTD_freeCCtx(cctx); }
};

ZSTD_CCtx* newProfileContext(int64_t compressionLevel) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  if (c == nullptr) encoderFailure("cannot allocate a compression context");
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

ZstdEncoder::ZstdEncoder(int64_t compressionLevel) : impl_(std::make_unique<Impl>()) {
  impl_->cls = ClassForLevel(compressionLevel);
  impl_->cctx = newProfileContext(compressionLevel);
}

ZstdEncoder ZstdEncoder::ForIndex() { return ZstdEncoder(3); }

ZstdEncoder::ZstdEncoder(ZstdEncoder&&) noexcept = default;
ZstdEncoder& ZstdEncoder::operator=(ZstdEncoder&&) noexcept = default;
ZstdEncoder::~ZstdEncoder() = default;

EncoderClass ZstdEncoder::encoderClass() const { return impl_->cls; }

void ZstdEncoder::CompressAppend(ByteSpan input, Bytes& out) {
  if (input.empty()) return;
  const size_t start = out.size();
  const size_t bound = ZSTD_compressBound(input.size());
  out.resize(start + bound);
  size_t written = ZSTD_compress2(impl_->cctx, out.data() + start, bound, input.data(), input.size());
  if (ZSTD_isError(written)) encoderFailure(ZSTD_getErrorName(written));
  out.resize(start + written);
}

Bytes ZstdEncoder::Compress(ByteSpan input) {
  Bytes out;
  CompressAppend(input, out);
  // Give back the unused bound when the frame is much smaller than the input (one copy of the small frame).
  if (out.size() < out.capacity() / 2) out.shrink_to_fit();
  return out;
}

// ---------------------------------------------------------------------------------------------------- decoder

struct ZstdDecoder::Impl {
  ZSTD_DCtx* dctx = nullptr;
  ~Impl() { ZSTD_freeDCtx(dctx); }

  Result<Bytes> decompress(ByteSpan input);

 private:
  // Each frame step appends to `out`, whose first `len` bytes are the output so far (the rest is scratch),
  // and returns the number of input bytes the frame took.
  Result<size_t> frame(ByteSpan in, Bytes& out, size_t& len);
  bool direct(ByteSpan in, const ZSTD_frameHeader& fh, Bytes& out, size_t& len);
  Result<size_t> stream(ByteSpan in, const ZSTD_frameHeader& fh, Bytes& out, size_t& len);
};

Result<Bytes> ZstdDecoder::Impl::decompress(ByteSpan input) {
  Bytes out;
  if (input.empty()) return out;
  if (dctx == nullptr) {
    dctx = newProfileDecoder();
    if (dctx == nullptr) return Fail(kOutOfMemory);
  }
  size_t len = 0;
  try {
    for (size_t pos = 0; pos < input.size();) {
      ByteSpan rest = input.subspan(pos);
      if (rest.size() < 4) return Fail(kUnexpectedEOF);
      const uint32_t magic = LoadU32(rest.data());
      if ((magic & kSkippableMask) == kSkippableMagic) {
        if (rest.size() < kSkippableHeaderSize) return Fail(kUnexpectedEOF);
        const uint32_t skip = LoadU32(rest.data() + 4);
        if (rest.size() - kSkippableHeaderSize < skip) return Fail(kUnexpectedEOF);
        pos += kSkippableHeaderSize + skip;
        continue;
      }
      if (magic != kFrameMagic) return Fail(kMagicMismatch);
      Result<size_t> used = frame(rest, out, len);
      if (!used) return Fail(used.error());
      pos += *used;
    }
    out.resize(len);
  } catch (const std::bad_alloc&) {
    return Fail(kOutOfMemory);
  }
  return out;
}

Result<ZSTD_frameHeader> checkedFrameHeader(ByteSpan in, uint64_t producedSoFar) {
  ZSTD_frameHeader fh;
  size_t r = ZSTD_getFrameHeader(&fh, in.data(), in.size());
  if (ZSTD_isError(r)) return Fail(errorFromCode(r));
  if (r > 0) return Fail(kUnexpectedEOF);
  if (fh.windowSize > kMaxDecoderWindow) return Fail(kWindowExceeded);
  if (fh.dictID != 0) return Fail(kUnknownDictionary);
  if (fh.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && fh.frameContentSize > kMaxDecompressedSize - producedSoFar)
    return Fail(kSizeLimit);
  return fh;
}

Result<size_t> ZstdDecoder::Impl::frame(ByteSpan in, Bytes& out, size_t& len) {
  auto header = checkedFrameHeader(in, len);
  if (!header) return Fail(header.error());
  const ZSTD_frameHeader& fh = *header;
  const bool sized = fh.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN;
  if (sized) {
    std::optional<FrameExtent> extent = walkBlocks(in, fh.headerSize, fh.checksumFlag);
    const uint64_t fcs = fh.frameContentSize;
    if (extent && fcs <= extent->blocks * std::min<uint64_t>(fh.blockSizeMax, kMaxBlockContent) &&
        fcs <= std::max<uint64_t>(kMaxFirstReserve, kDirectRatio * extent->size) &&
        direct(in.first(extent->size), fh, out, len)) {
      return extent->size;
    }
  }
  return stream(in, fh, out, len);
}

// One-shot decode of a whole frame into exactly its declared size. False on any failure, leaving `len` as it
// was; the caller then streams the frame to learn which failure it is.
bool ZstdDecoder::Impl::direct(ByteSpan frame, const ZSTD_frameHeader& fh, Bytes& out, size_t& len) {
  const size_t fcs = size_t(fh.frameContentSize);
  if (out.size() - len < fcs) {
    out.reserve(len + fcs);
    out.resize(len + fcs);
  }
  size_t r = ZSTD_decompressDCtx(dctx, out.data() + len, fcs, frame.data(), frame.size());
  if (ZSTD_isError(r) || r != fcs) return false;
  len += fcs;
  return true;
}

Result<size_t> ZstdDecoder::Impl::stream(ByteSpan in, const ZSTD_frameHeader& fh, Bytes& out, size_t& len) {
  size_t r = ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  if (ZSTD_isError(r)) return Fail(errorFromCode(r));
  const bool sized = fh.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN;
  const uint64_t fcs = fh.frameContentSize;
  const bool singleSegment = (in[4] & 0x20) != 0;

  // The same frame with a header that declares neither content size nor dictionary: magic, descriptor (only the
  // checksum flag kept) and a window descriptor. A single-segment frame's window is its content size; it is
  // widened to a full block so that a block larger than the declared size is decoded and reported as excess.
  uint8_t header[6];
  StoreU32(header, kFrameMagic);
  header[4] = fh.checksumFlag ? 0x04 : 0x00;
  header[5] = singleSegment ? windowDescriptorFor(std::max(fcs, kMaxBlockContent)) : in[5];
  ZSTD_inBuffer head{header, sizeof header, 0};
  ZSTD_inBuffer body{in.data() + fh.headerSize, in.size() - fh.headerSize, 0};

  uint64_t produced = 0;
  for (;;) {
    if (out.size() == len) {
      uint64_t step = produced == 0 ? std::clamp<uint64_t>(4 * uint64_t(in.size()), kMinGrowth, kMaxFirstReserve)
                                    : std::max(produced, kMinGrowth);
      if (sized && produced < fcs) step = std::min(step, fcs - produced);
      step = std::min<uint64_t>(step, kMaxDecompressedSize + 1 - len);  // enough to see the limit passed
      out.reserve(len + size_t(step));  // exactly: the vector's own growth could double the allocation
      out.resize(len + size_t(step));
    }
    ZSTD_inBuffer& src = head.pos < head.size ? head : body;
    ZSTD_outBuffer dst{out.data() + len, out.size() - len, 0};
    r = ZSTD_decompressStream(dctx, &dst, &src);
    len += dst.pos;
    produced += dst.pos;
    if (ZSTD_isError(r)) return Fail(errorFromCode(r));
    if (len > kMaxDecompressedSize) return Fail(kSizeLimit);
    if (sized && produced > fcs) return Fail(kFrameSizeExceeded);
    if (r == 0 && &src == &body) break;
    if (&src == &body && body.pos == body.size && dst.pos < dst.size) return Fail(kUnexpectedEOF);
  }
  if (sized && produced != fcs) return Fail(kFrameSizeMismatch);
  return fh.headerSize + body.pos;
}

ZstdDecoder::ZstdDecoder() : impl_(std::make_unique<Impl>()) {}
ZstdDecoder::ZstdDecoder(ZstdDecoder&&) noexcept = default;
ZstdDecoder& ZstdDecoder::operator=(ZstdDecoder&&) noexcept = default;
ZstdDecoder::~ZstdDecoder() = default;

Result<Bytes> ZstdDecoder::Decompress(ByteSpan input) { return impl_->decompress(input); }

Result<Bytes> ZstdDecompress(ByteSpan input) {
  try {
    return ZstdDecoder().Decompress(input);
  } catch (const std::bad_alloc&) {
    return Fail(kOutOfMemory);
  }
}

}  // namespace qarc
