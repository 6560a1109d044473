#include "protect/zstd_stream.h"

#include <gtest/gtest.h>

#include <random>

#include "protect/zstd_profile.h"

namespace qarc {
namespace {

Bytes mixedData(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = (i / 4096) % 2 ? uint8_t(rng()) : uint8_t("text-like data "[i % 15]);
  return b;
}

// Feeds `input` in pieces of `piece` bytes and collects the frame.
Bytes compressInPieces(int64_t level, ByteSpan input, size_t piece, int frameWorkers = 0) {
  ZstdStreamEncoder enc(level, frameWorkers);
  Bytes out;
  ByteSink sink = [&](ByteSpan b) -> Status {
    out.insert(out.end(), b.begin(), b.end());
    return Ok();
  };
  EXPECT_TRUE(enc.Begin(input.size()));
  for (size_t off = 0; off < input.size(); off += piece)
    EXPECT_TRUE(enc.Update(input.subspan(off, std::min(piece, input.size() - off)), sink));
  EXPECT_TRUE(enc.Finish(sink));
  return out;
}

// Decodes `input` read `piece` bytes at a time.
Result<Bytes> decompressInPieces(ByteSpan input, size_t piece) {
  size_t pos = 0;
  ByteReader read = [&](MutableByteSpan out) -> Result<size_t> {
    size_t n = std::min({piece, out.size(), input.size() - pos});
    std::copy_n(input.data() + pos, n, out.data());
    pos += n;
    return n;
  };
  Bytes out;
  auto s = ZstdDecompressStream(read, [&](ByteSpan b) -> Status {
    out.insert(out.end(), b.begin(), b.end());
    return Ok();
  });
  if (!s) return Fail(s.error());
  return out;
}

TEST(ZstdStream, FramesEqualOneShotAndRoundTrip) {
  for (int64_t level : {1, 3, 7}) {
    for (size_t n : {size_t(0), size_t(100), size_t(1025), size_t(5) << 20, (size_t(9) << 20) + 7}) {
      Bytes input = mixedData(n, uint32_t(n));
      Bytes streamed = compressInPieces(level, input, 300000);
      Bytes whole = ZstdEncoder(level).Compress(input);
      // Input that arrives in one piece gives the very same bytes; longer input may be parsed differently than when
      // the whole of it is at hand, but the frame header (content size, window, flags) is the same.
      if (n <= 300000) {
        EXPECT_EQ(streamed, whole) << "level " << level << " size " << n;
      } else if (n > 0) {
        ASSERT_GE(streamed.size(), 10u);
        EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + 10, streamed.begin())) << "size " << n;
      }
      if (n == 0) {
        EXPECT_TRUE(streamed.empty());
      }
      auto back = decompressInPieces(streamed, 4097);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, input);
    }
  }
}

// Frames from kParallelFrameMin on are made by worker threads: their bytes depend on the input alone, the same for
// any number of workers and whether the input comes whole or in pieces (so a container's bytes do not depend on
// the machine or on whether its data went through a scratch file).
TEST(ZstdStream, ParallelFramesDependOnTheInputAlone) {
  const Bytes input = mixedData(size_t(kParallelFrameMin) + (size_t(3) << 20) + 12345, 5);
  for (int64_t level : {1, 3}) {
    Bytes reference;
    for (int workers : {1, 2, 4}) {
      SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(workers) + " workers");
      Bytes whole = ZstdEncoder(level, workers).Compress(input);
      if (reference.empty()) reference = whole;
      EXPECT_EQ(whole, reference);
      if (workers == 2) {
        EXPECT_EQ(compressInPieces(level, input, 300000, workers), reference);
      }
    }
    auto back = decompressInPieces(reference, size_t(1) << 20);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, input);
  }
}

TEST(ZstdStream, DecodesFramesSkippableFramesAndEmptyInput) {
  Bytes a = ZstdEncoder(3).Compress(mixedData(70000, 1));
  Bytes b = ZstdEncoder(3).Compress(mixedData(300, 2));
  Bytes joined = a;
  const uint8_t skippable[] = {0x50, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 9, 9, 9};
  joined.insert(joined.end(), std::begin(skippable), std::end(skippable));
  joined.insert(joined.end(), b.begin(), b.end());
  for (size_t piece : {size_t(1), size_t(7), size_t(1) << 20}) {
    auto streamed = decompressInPieces(joined, piece);
    ASSERT_TRUE(streamed) << streamed.error().message();
    EXPECT_EQ(*streamed, *ZstdDecompress(joined));
  }
  auto empty = decompressInPieces({}, 1);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Damage of every kind gives the whole-buffer decoder's error text.
TEST(ZstdStream, ErrorsMatchTheWholeBufferDecoder) {
  Bytes frame = ZstdEncoder(3).Compress(mixedData(200000, 3));
  std::vector<Bytes> cases;
  cases.push_back({1, 2, 3, 4, 5});                          // magic mismatch
  cases.push_back(Bytes(frame.begin(), frame.end() - 10));   // truncated
  Bytes stray = frame;
  stray.push_back(1);
  stray.push_back(2);
  cases.push_back(stray);
  auto flipped = [&](size_t at, uint8_t mask) {
    Bytes b(frame);
    b.at(at) = uint8_t(b.at(at) ^ mask);
    return b;
  };
  cases.push_back(flipped(frame.size() - 1, 1));     // content checksum
  cases.push_back(flipped(frame.size() / 2, 0x55));  // block content
  Bytes hugeWindow = {0x28, 0xB5, 0x2F, 0xFD, 0x04, 0xF8, 0, 0, 0};  // window 2^41
  cases.push_back(hugeWindow);
  // A block that passes the declared size (an RLE block of 52934 bytes in a frame of 278), then a damaged block:
  // the excess is found first, however the input arrives.
  Bytes excessThenDamage = {0x28, 0xB5, 0x2F, 0xFD, 0x64, 0x16, 0x00, 0x32, 0x76, 0x06, 0xEB, 0x45, 0x00, 0x00};
  excessThenDamage.insert(excessThenDamage.end(), 12, 0xFF);
  cases.push_back(excessThenDamage);
  for (size_t i = 0; i < cases.size(); ++i) {
    auto whole = ZstdDecompress(cases[i]);
    ASSERT_FALSE(whole) << i;
    for (size_t piece : {size_t(1), size_t(1000)}) {
      auto streamed = decompressInPieces(cases[i], piece);
      ASSERT_FALSE(streamed) << i;
      EXPECT_EQ(streamed.error().message(), whole.error().message()) << i << " in pieces of " << piece;
    }
  }
  EXPECT_EQ(ZstdDecompress(excessThenDamage).error().message(), "frame size exceeded");
}

// A frame whose declared size differs from what it holds: both directions are told apart.
TEST(ZstdStream, DeclaredSizeMismatch) {
  Bytes input = mixedData(1000, 4);
  Bytes frame = ZstdEncoder(3).Compress(input);  // 1000 bytes: two-byte content size 1000 - 256
  ASSERT_EQ(frame[4] & 0xC0, 0x40);
  for (int delta : {-1, +1}) {
    Bytes changed = frame;
    StoreU16(changed.data() + 6, uint16_t(LoadU16(changed.data() + 6) + delta));
    auto streamed = decompressInPieces(changed, 64);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().message(), ZstdDecompress(changed).error().message());
  }
}

}  // namespace
}  // namespace qarc
