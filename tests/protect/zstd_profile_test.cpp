#include "protect/zstd_profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "protect/zstd_test_data.h"

namespace qarc {
namespace {

using namespace zstd_test;

// ---------------------------------------------------------------------------------------------- classes

TEST(ZstdProfileTest, ClassForLevel) {
  struct Case {
    int64_t level;
    EncoderClass cls;
  };
  for (Case c : {Case{INT64_MIN, EncoderClass::Fastest}, {-5, EncoderClass::Fastest}, {0, EncoderClass::Fastest},
                 {1, EncoderClass::Fastest}, {2, EncoderClass::Fastest}, {3, EncoderClass::Default},
                 {5, EncoderClass::Default}, {6, EncoderClass::Better}, {9, EncoderClass::Better},
                 {10, EncoderClass::Best}, {22, EncoderClass::Best}, {100, EncoderClass::Best},
                 {INT64_MAX, EncoderClass::Best}}) {
    EXPECT_EQ(ClassForLevel(c.level), c.cls) << c.level;
    EXPECT_EQ(ZstdEncoder(c.level).encoderClass(), c.cls) << c.level;
  }
  EXPECT_EQ(ZstdEncoder::ForIndex().encoderClass(), EncoderClass::Default);
}

// ---------------------------------------------------------------------------------------------- frame properties

TEST(ZstdProfileTest, EmptyInputGivesNoFrame) {
  ZstdEncoder enc(3);
  EXPECT_TRUE(enc.Compress({}).empty());
  Bytes out = {1, 2};
  enc.CompressAppend({}, out);
  EXPECT_EQ(out, (Bytes{1, 2}));
  Result<Bytes> r = ZstdDecompress({});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

// Binding for every call: one frame and nothing else, content checksum, no dictionary ID, a window no larger
// than the class window, no block larger than the class block. The largest inputs pass kParallelFrameMin, so their
// frames are made by worker threads, in several jobs.
TEST(ZstdProfileTest, EveryFrameKeepsTheClassLimits) {
  const size_t parallel = kParallelFrameMin + kMiB;
  const Bytes random = Random(parallel);
  const Bytes text = TextLike(parallel);
  Bytes periodic(9 * kMiB);  // cheap even for the slowest levels
  for (size_t i = 0; i < periodic.size(); ++i) periodic[i] = uint8_t(i % 1000 * 7);
  struct Case {
    int64_t level;
    size_t size;
    const Bytes* data;
    uint64_t window;
    size_t block;
  };
  for (Case c : {Case{1, 100, &text, 4 * kMiB, 64 * kKiB}, {1, 1024, &random, 4 * kMiB, 64 * kKiB},
                 {-5, 5 * kMiB, &random, 4 * kMiB, 64 * kKiB}, {1, 9 * kMiB, &random, 4 * kMiB, 64 * kKiB},
                 {2, 9 * kMiB, &text, 4 * kMiB, 64 * kKiB}, {3, 100, &random, 8 * kMiB, 128 * kKiB},
                 {3, 5 * kMiB, &text, 8 * kMiB, 128 * kKiB}, {3, 9 * kMiB, &random, 8 * kMiB, 128 * kKiB},
                 {9, 9 * kMiB, &text, 8 * kMiB, 128 * kKiB}, {22, 9 * kMiB, &periodic, 8 * kMiB, 128 * kKiB},
                 {1, parallel, &random, 4 * kMiB, 64 * kKiB}, {3, parallel, &text, 8 * kMiB, 128 * kKiB},
                 {3, parallel, &random, 8 * kMiB, 128 * kKiB}}) {
    SCOPED_TRACE("level " + std::to_string(c.level) + " size " + std::to_string(c.size));
    ByteSpan input = ByteSpan(*c.data).first(c.size);
    Bytes f = ZstdEncoder(c.level).Compress(input);
    FrameHeader h = ParseHeader(f);
    EXPECT_TRUE(h.checksum);
    EXPECT_EQ(h.dictIdFlag, 0);
    EXPECT_LE(h.windowSize(), c.window);
    ASSERT_TRUE(h.contentSize);
    EXPECT_EQ(*h.contentSize, c.size);
    BlockWalk w = WalkBlocks(f, h);
    EXPECT_EQ(w.frameSize, f.size()) << "bytes after the frame";
    EXPECT_LE(w.largestBlockSize, c.block);
    if (c.data == &random && c.size > c.block) {
      // Incompressible input is stored raw, so the Block_Size fields show the cut exactly.
      EXPECT_EQ(w.largestBlockSize, c.block);
      EXPECT_EQ(w.blocks, (c.size + c.block - 1) / c.block);
    }
    if (c.level == 22) {
      EXPECT_EQ(h.windowDescriptor, 0x68) << "level 22's 128 MiB window capped to 8 MiB";
    }
  }
}

// Header choices are libzstd's: an input that fits the window is one segment with its size recorded (so 1025
// bytes give a two-byte content size of 769 + 256), also below 1 KiB; a level keeps its own window when that is
// smaller than the class window (level 1: 512 KiB, level 3: 2 MiB), so 5 MiB is never a single segment there.
TEST(ZstdProfileTest, HeaderChoices) {
  const Bytes text = TextLike(5 * kMiB);
  ZstdEncoder fastest(1), deflt(3);

  FrameHeader h = ParseHeader(deflt.Compress(ByteSpan(text).first(1025)));
  EXPECT_TRUE(h.singleSegment);
  EXPECT_EQ(h.fcsFlag, 1);
  EXPECT_EQ(h.contentSize, 1025u);
  EXPECT_EQ(h.size, 4u + 1 + 2);

  Bytes f = fastest.Compress(text);
  h = ParseHeader(f);
  EXPECT_FALSE(h.singleSegment);
  EXPECT_EQ(h.windowDescriptor, 0x48);  // 512 KiB, level 1's own window
  EXPECT_EQ(h.fcsFlag, 2);
  EXPECT_EQ(LoadU32(&f[6]), 5 * kMiB);

  h = ParseHeader(deflt.Compress(text));
  EXPECT_FALSE(h.singleSegment);
  EXPECT_EQ(h.windowDescriptor, 0x58);  // 2 MiB, level 3's own window

  h = ParseHeader(deflt.Compress(ByteSpan(text).first(100)));
  EXPECT_EQ(h.contentSize, 100u);
  EXPECT_LE(h.windowSize(), 1 * kKiB);
}

TEST(ZstdProfileTest, CompressAppendAddsOneFrameAfterExistingBytes) {
  const Bytes a = TextLike(5000, 1), b = Random(300, 2);
  ZstdEncoder enc(3);
  Bytes out = {9, 9, 9};
  enc.CompressAppend(a, out);
  const size_t firstEnd = out.size();
  enc.CompressAppend(b, out);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{9, 9, 9}));
  // Calls are independent: each frame equals what a fresh encoder makes.
  EXPECT_EQ(Bytes(out.begin() + 3, out.begin() + firstEnd), ZstdEncoder(3).Compress(a));
  EXPECT_EQ(Bytes(out.begin() + firstEnd, out.end()), ZstdEncoder(3).Compress(b));
  // Into a buffer larger than the frame (as a reused one is): the same frame, its length returned.
  Bytes into(ZstdCompressBound(a.size()) + 100, 0xEE);
  const size_t n = enc.CompressInto(a, into);
  EXPECT_EQ(Bytes(into.begin(), into.begin() + n), ZstdEncoder(3).Compress(a));
  EXPECT_EQ(enc.CompressInto({}, into), 0u);
  Result<Bytes> r = ZstdDecompress(ByteSpan(out).subspan(3));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Join({a, b}));
}

// ---------------------------------------------------------------------------------------------- round trips

TEST(ZstdProfileTest, RoundTripsAcrossLevelsAndSizes) {
  const Bytes mixed = Join({TextLike(700 * kKiB, 3), Random(200 * kKiB, 4), Bytes(300 * kKiB, 0)});
  ZstdDecoder decoder;
  for (int64_t level : std::initializer_list<int64_t>{INT64_MIN, -100000, -5, -1, 0, 1, 2, 3, 4, 5, 6, 9, 10, 15, 19, 22, 23, 100, INT64_MAX}) {
    ZstdEncoder enc(level);  // reused for every size
    for (size_t size : {size_t(1), size_t(100), size_t(255), size_t(256), 1024 * size_t(1), size_t(1025),
                        size_t(65791), size_t(65792), size_t(200000), mixed.size()}) {
      if (level >= 19 && size > 200000) continue;  // the slow levels on the smaller inputs only
      ByteSpan input = ByteSpan(mixed).first(size);
      Bytes f = enc.Compress(input);
      Result<Bytes> r = decoder.Decompress(f);
      ASSERT_TRUE(r) << level << " " << size << ": " << r.error().message();
      EXPECT_TRUE(std::equal(r->begin(), r->end(), input.begin(), input.end())) << level << " " << size;
    }
  }
}

}  // namespace
}  // namespace qarc
