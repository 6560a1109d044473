// Inputs and frame readers shared by the encoder's and the decoder's tests: text-like and random data, skippable
// frames, frames built by hand, and the fields of a frame header and its blocks as RFC 8878 lays them out.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "protect/zstd_decoder.h"

namespace qarc::zstd_test {

constexpr uint32_t kFrameMagic = 0xFD2FB528;
constexpr size_t kKiB = 1024, kMiB = 1024 * 1024;

// Text-like data: words from a small vocabulary with numbers, compressible by both matches and literals.
inline Bytes TextLike(size_t n, uint32_t seed = 1) {
  static const char* const kWords[] = {"archive", "index", "block", "parity", "window", "frame ", "\n", "the ",
                                       "of ",     "and ",  "zstd ", "level ",  "class ",  "1024 ", ", ", ". "};
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(n);
  while (out.size() < n) {
    const char* w = kWords[rng() % 16];
    for (const char* c = w; *c && out.size() < n; ++c) out.push_back(uint8_t(*c));
  }
  return out;
}

inline Bytes Random(size_t n, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

inline Bytes Join(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (ByteSpan p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Skippable(uint32_t variant, size_t size) {
  Bytes out(8 + size, 0xAB);
  StoreU32(out.data(), 0x184D2A50 + variant);
  StoreU32(out.data() + 4, uint32_t(size));
  return out;
}

// The fields of a Zstandard frame header, as RFC 8878 lays them out.
struct FrameHeader {
  bool singleSegment = false;
  bool checksum = false;
  int fcsFlag = 0;
  int dictIdFlag = 0;
  std::optional<uint8_t> windowDescriptor;
  std::optional<uint64_t> contentSize;
  size_t size = 0;
  uint64_t windowSize() const {  // declared window, or the content size of a single-segment frame
    if (singleSegment) return *contentSize;
    int exponent = *windowDescriptor >> 3, mantissa = *windowDescriptor & 7;
    uint64_t base = uint64_t(1) << (10 + exponent);
    return base + base / 8 * mantissa;
  }
};

inline FrameHeader ParseHeader(ByteSpan f) {
  FrameHeader h;
  EXPECT_EQ(LoadU32(f.data()), kFrameMagic);
  const uint8_t d = f[4];
  h.fcsFlag = d >> 6;
  h.singleSegment = d & 0x20;
  h.checksum = d & 0x04;
  h.dictIdFlag = d & 3;
  size_t pos = 5;
  if (!h.singleSegment) h.windowDescriptor = f[pos++];
  pos += h.dictIdFlag == 3 ? 4 : h.dictIdFlag;
  const size_t fcsBytes = h.fcsFlag == 0 ? (h.singleSegment ? 1 : 0) : size_t(1) << h.fcsFlag;
  if (fcsBytes == 1) h.contentSize = f[pos];
  if (fcsBytes == 2) h.contentSize = LoadU16(&f[pos]) + 256u;
  if (fcsBytes == 4) h.contentSize = LoadU32(&f[pos]);
  if (fcsBytes == 8) h.contentSize = LoadU64(&f[pos]);
  h.size = pos + fcsBytes;
  return h;
}

struct BlockWalk {
  size_t blocks = 0;
  size_t largestBlockSize = 0;  // Block_Size field: content size of raw blocks, never below a compressed one's
  size_t frameSize = 0;         // header + blocks + checksum
};

inline BlockWalk WalkBlocks(ByteSpan f, const FrameHeader& h) {
  BlockWalk w;
  size_t pos = h.size;
  for (bool last = false; !last;) {
    uint32_t bh = f[pos] | (f[pos + 1] << 8) | (uint32_t(f[pos + 2]) << 16);
    last = bh & 1;
    size_t type = (bh >> 1) & 3, size = bh >> 3;
    EXPECT_NE(type, 3u);
    w.largestBlockSize = std::max(w.largestBlockSize, size);
    pos += 3 + (type == 1 ? 1 : size);
    ++w.blocks;
  }
  w.frameSize = pos + (h.checksum ? 4 : 0);
  return w;
}

// A frame built by hand: the header bytes after the magic, then one raw last block holding `content`.
inline Bytes HandFrame(std::initializer_list<uint8_t> headerAfterMagic, std::string_view content) {
  Bytes f(4 + headerAfterMagic.size());
  StoreU32(f.data(), kFrameMagic);
  std::copy(headerAfterMagic.begin(), headerAfterMagic.end(), f.begin() + 4);
  uint32_t bh = uint32_t(content.size()) << 3 | 1;  // raw, last
  f.push_back(uint8_t(bh));
  f.push_back(uint8_t(bh >> 8));
  f.push_back(uint8_t(bh >> 16));
  f.insert(f.end(), content.begin(), content.end());
  return f;
}

// The decoder's error text; every fault of the input, the decoder's limits included, is also checked to be of kind
// Corrupt.
inline std::string ErrorOf(ByteSpan input) {
  Result<Bytes> r = ZstdDecompress(input);
  if (r) return "<no error>";
  EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt) << r.error().message();
  return r.error().message();
}

}  // namespace qarc::zstd_test
