// What the whole-buffer and the streaming Zstandard code share: the class parameters of an encoder context, the
// decoder's limits and the exact texts of its errors.
#pragma once

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdint>

#include "base/error.h"
#include "protect/zstd_profile.h"

namespace qarc {

constexpr uint32_t kFrameMagic = 0xFD2FB528;
constexpr uint32_t kSkippableMagic = 0x184D2A50;
constexpr uint32_t kSkippableMask = 0xFFFFFFF0;
constexpr size_t kSkippableHeaderSize = 8;
constexpr int kDecoderWindowLogMax = 29;  // 512 MiB
static_assert(kMaxDecoderWindow == (uint64_t(1) << kDecoderWindowLogMax));
constexpr uint64_t kMaxBlockContent = 128 << 10;  // the format's largest block content

inline const char* const kMagicMismatch = "invalid input: magic number mismatch";
inline const char* const kWindowExceeded = "window size exceeded";
inline const char* const kSizeLimit = "decompressed size exceeds configured limit";
inline const char* const kFrameSizeExceeded = "frame size exceeded";
inline const char* const kFrameSizeMismatch = "frame size does not match size on stream";
inline const char* const kChecksumFailed = "CRC check failed";
inline const char* const kUnknownDictionary = "unknown dictionary";
inline const char* const kUnexpectedEOF = "unexpected EOF";
inline const char* const kOutOfMemory = "out of memory";

// A compression context with the class parameters of `compressionLevel` (window, block size, checksum, no
// dictionary ID, content size recorded). Never null: an allocation failure ends the process with a message.
ZSTD_CCtx* newProfileContext(int64_t compressionLevel);
[[noreturn]] void encoderFailure(const char* what);

// A decompression context limited to the profile's window; null when it can't be allocated.
ZSTD_DCtx* newProfileDecoder();

// libzstd's error code as the profile's error text.
Error errorFromCode(size_t code);

// The header of the Zstandard frame at the start of `in`, checked against the decoder's limits (window, no
// dictionary, declared size within what may still be produced after `producedSoFar` bytes), with the profile's texts.
Result<ZSTD_frameHeader> checkedFrameHeader(ByteSpan in, uint64_t producedSoFar);

// Window_Descriptor (exponent << 3 | mantissa) for a window of at least `size` bytes.
uint8_t windowDescriptorFor(uint64_t size);

}  // namespace qarc
