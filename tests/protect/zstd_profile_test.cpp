#include "protect/zstd_profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>

namespace qarc {
namespace {

constexpr uint32_t kFrameMagic = 0xFD2FB528;
constexpr size_t kKiB = 1024, kMiB = 1024 * 1024;

// Text-like data: words from a small vocabulary with numbers, compressible by both matches and literals.
Bytes TextLike(size_t n, uint32_t seed = 1) {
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

Bytes Random(size_t n, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

Bytes Join(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (ByteSpan p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Skippable(uint32_t variant, size_t size) {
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

FrameHeader ParseHeader(ByteSpan f) {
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

BlockWalk WalkBlocks(ByteSpan f, const FrameHeader& h) {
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
Bytes HandFrame(std::initializer_list<uint8_t> headerAfterMagic, std::string_view content) {
  Bytes f(4);
  StoreU32(f.data(), kFrameMagic);
  f.insert(f.end(), headerAfterMagic);
  uint32_t bh = uint32_t(content.size()) << 3 | 1;  // raw, last
  f.push_back(uint8_t(bh));
  f.push_back(uint8_t(bh >> 8));
  f.push_back(uint8_t(bh >> 16));
  f.insert(f.end(), content.begin(), content.end());
  return f;
}

// The decoder's error text; every fault of the input, the decoder's limits included, is also checked to be of kind
// Corrupt.
std::string ErrorOf(ByteSpan input) {
  Result<Bytes> r = ZstdDecompress(input);
  if (r) return "<no error>";
  EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt) << r.error().message();
  return r.error().message();
}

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

TEST(ZstdProfileTest, FramesAndSkippableFramesInSequence) {
  const Bytes a = TextLike(70000, 5), b = Random(1000, 6);
  ZstdEncoder enc(5);
  const Bytes fa = enc.Compress(a), fb = enc.Compress(b);
  const Bytes s0 = Skippable(0, 0), s7 = Skippable(7, 20), s15 = Skippable(15, 3);
  struct Case {
    const char* name;
    Bytes input;
    Bytes want;
  };
  for (const Case& c : {Case{"two frames", Join({fa, fb}), Join({a, b})},
                        Case{"skippable before", Join({s7, fa}), a},
                        Case{"skippable between", Join({fa, s0, s15, fb}), Join({a, b})},
                        Case{"skippable after", Join({fb, s7}), b},
                        Case{"skippable only", Join({s7, s0}), {}},
                        Case{"no content size", HandFrame({0x00, 0x00}, "abc"), Join({AsBytes("abc")})},
                        Case{"zero dictionary ID present", HandFrame({0x01, 0x00, 0x00}, "xyz"),
                             Join({AsBytes("xyz")})},
                        Case{"empty single segment", HandFrame({0x20, 0x00}, ""), {}},
                        Case{"512 MiB window", HandFrame({0x00, 0x98}, "ok"), Join({AsBytes("ok")})}}) {
    Result<Bytes> r = ZstdDecompress(c.input);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------- damage

TEST(ZstdProfileTest, ErrorTexts) {
  const Bytes text = TextLike(300000, 8);
  ZstdEncoder enc(3);
  const Bytes good = enc.Compress(text);
  const FrameHeader h = ParseHeader(good);
  ASSERT_TRUE(h.checksum);
  ASSERT_EQ(h.fcsFlag, 2);
  const size_t fcsAt = h.size - 4;

  auto patched = [&](auto edit) {
    Bytes f = good;
    edit(f);
    return f;
  };
  Bytes badChecksum = patched([](Bytes& f) { f.back() ^= 0x10; });
  Bytes fcsSmaller = patched([&](Bytes& f) { StoreU32(&f[fcsAt], uint32_t(text.size() - 1000)); });
  Bytes fcsLarger = patched([&](Bytes& f) { StoreU32(&f[fcsAt], uint32_t(text.size() + 1)); });
  // The same raw 5-byte block under a one-byte content size of 4 and of 6 (single segment).
  const Bytes skip = Skippable(1, 10);
  Bytes oneByteOver = HandFrame({0x20, 4}, "hello");
  Bytes oneByteUnder = HandFrame({0x20, 6}, "hello");

  struct Case {
    const char* name;
    Bytes input;
    const char* error;
  };
  for (const Case& c : {
           Case{"checksum bit", badChecksum, "CRC check failed"},
           Case{"checksum in second frame", Join({good, badChecksum}), "CRC check failed"},
           Case{"declared size smaller", fcsSmaller, "frame size exceeded"},
           Case{"declared size larger", fcsLarger, "frame size does not match size on stream"},
           Case{"one-byte size smaller", oneByteOver, "frame size exceeded"},
           Case{"one-byte size larger", oneByteUnder, "frame size does not match size on stream"},
           Case{"dictionary ID", HandFrame({0x01, 0x00, 0x07}, "abc"), "unknown dictionary"},
           Case{"four-byte dictionary ID", HandFrame({0x03, 0x00, 1, 2, 3, 4}, "abc"), "unknown dictionary"},
           Case{"1 GiB window", HandFrame({0x00, 0xA0}, "abc"), "window size exceeded"},
           Case{"576 MiB window", HandFrame({0x00, 0x99}, "abc"), "window size exceeded"},
           Case{"largest window", HandFrame({0x00, 0xFF}, "abc"), "window size exceeded"},
           Case{"single segment of 1 GiB", HandFrame({0xA0, 0, 0, 0, 0x40}, "abc"), "window size exceeded"},
           Case{"garbage", Join({AsBytes("garbage!")}), "invalid input: magic number mismatch"},
           Case{"garbage after a frame", Join({good, AsBytes("PK\x03\x04")}), "invalid input: magic number mismatch"},
           Case{"two stray bytes", Join({good, Bytes{0x28, 0xB5}}), "unexpected EOF"},
           Case{"one stray byte", Bytes{0x00}, "unexpected EOF"},
           Case{"truncated frame", Bytes(good.begin(), good.end() - good.size() / 2), "unexpected EOF"},
           Case{"checksum cut", Bytes(good.begin(), good.end() - 2), "unexpected EOF"},
           Case{"header cut", Bytes(good.begin(), good.begin() + 5), "unexpected EOF"},
           Case{"skippable content cut", Bytes(skip.begin(), skip.end() - 1), "unexpected EOF"},
           Case{"skippable length cut", Bytes(skip.begin(), skip.begin() + 6), "unexpected EOF"},
       }) {
    EXPECT_EQ(ErrorOf(c.input), c.error) << c.name;
  }
}

TEST(ZstdProfileTest, MalformedBlocksFailWithoutCrashing) {
  Bytes reserved = HandFrame({0x00, 0x00}, "abc");
  reserved[6] |= 0x06;  // block type 3 is reserved
  EXPECT_FALSE(ZstdDecompress(reserved));
  const Bytes original = TextLike(100000, 9);
  Bytes good = ZstdEncoder(19).Compress(original);
  // Every corruption fails cleanly or decodes to the original: the content checksum leaves no third way.
  for (size_t at = 6; at < good.size(); at += 97) {
    Bytes bad = good;
    bad[at] ^= 0x5A;
    Result<Bytes> r = ZstdDecompress(bad);
    if (r) {
      EXPECT_EQ(r->size(), 100000u) << at;
      EXPECT_TRUE(*r == original) << at;
    } else {
      EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt) << at << ": " << r.error().message();
    }
  }
}

// A failure of what the decoder reads from is not damage of the data: it comes out with its own text and kind, after
// the bytes decoded before it.
TEST(ZstdProfileTest, AReadersFailurePassesThroughUnchanged) {
  const Bytes text = TextLike(600000, 11);
  const Bytes frame = ZstdEncoder(3).Compress(text);
  for (const Error& cause : {Error("read a: input/output error", EIO), Error(ErrorKind::Authentication, "sealed")}) {
    size_t fed = 0;
    ZstdReader reader([&](MutableByteSpan out) -> Result<size_t> {
      if (fed >= frame.size() / 2) return Fail(cause);
      const size_t n = std::min(out.size(), frame.size() / 2 - fed);
      std::copy_n(frame.data() + fed, n, out.data());
      fed += n;
      return n;
    });
    Bytes out(1 << 16);
    size_t got = 0;
    Result<size_t> n;
    while ((n = reader.Read(out)) && *n > 0) got += *n;
    ASSERT_FALSE(n);
    EXPECT_GT(got, 0u);
    EXPECT_EQ(n.error().message(), cause.message());
    EXPECT_EQ(n.error().kind(), cause.kind());
    EXPECT_EQ(n.error().sys_errno(), cause.sys_errno());
  }
}

TEST(ZstdProfileTest, DecoderIsReusableAfterAnError) {
  ZstdDecoder decoder;
  const Bytes a = TextLike(50000, 10);
  Bytes bad = ZstdEncoder(3).Compress(a);
  bad.back() ^= 1;
  EXPECT_FALSE(decoder.Decompress(bad));
  Result<Bytes> r = decoder.Decompress(ZstdEncoder(3).Compress(a));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, a);
}

}  // namespace
}  // namespace qarc
