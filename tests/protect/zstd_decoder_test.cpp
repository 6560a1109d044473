// The one Zstandard decoder: frames and skippable frames in sequence, every fault of the input with its exact text
// (the decoder's limits included), malformed blocks, a reader's own failure, and reuse after an error.
#include "protect/zstd_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protect/zstd_profile.h"
#include "protect/zstd_test_data.h"

namespace qarc {
namespace {

using namespace zstd_test;

TEST(ZstdDecoderTest, FramesAndSkippableFramesInSequence) {
  const Bytes a = TextLike(70000, 5), b = Random(1000, 6);
  ZstdEncoder enc(5);
  const Bytes fa = enc.Compress(a), fb = enc.Compress(b);
  const Bytes s0 = Skippable(0, 0), s7 = Skippable(7, 20), s15 = Skippable(15, 3);
  struct Case {
    const char* name;
    Bytes input;
    Bytes want;
  };
  // The hand-made headers test the format's edges. A descriptor of 0x00 means no checksum, no
  // content size and a window byte next; 0x01 adds a one-byte dictionary ID, where zero means
  // none; 0x20 is a single segment with a one-byte content size, here 0. Window byte 0x98 has
  // exponent 19 and mantissa 0, so 2^(10+19) bytes, 512 MiB, which must still decode.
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

TEST(ZstdDecoderTest, ErrorTexts) {
  // 300000 is past 65791, the most a two-byte content size can hold (65535 + 256), so the frame
  // carries the four-byte field that the patches below overwrite.
  const Bytes text = TextLike(300000, 8);
  ZstdEncoder enc(3);
  const Bytes good = enc.Compress(text);
  const FrameHeader h = ParseHeader(good);
  ASSERT_TRUE(h.checksum);
  ASSERT_EQ(h.fcsFlag, 2);
  // The content size is the last field of the header, so its four bytes end where the header does.
  // The two assertions above must hold first, or the patches would hit other bytes.
  const size_t fcsAt = h.size - 4;

  auto patched = [&](auto edit) {
    Bytes f = good;
    edit(f);
    return f;
  };
  // The last four bytes of the frame are the content checksum, so the blocks still decode in full
  // and only the final comparison fails.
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
  // Window bytes hold the exponent in the high five bits and eighths in the low three: 0x99 is 512
  // MiB + 64 MiB = 576 MiB, the next step after the largest one accepted above, and 0xA0 is 2^30.
  // A single segment has no window byte, so its content size counts as the window: 0, 0, 0, 0x40
  // in little-endian order is 1 GiB.
  for (const Case& c : {
           // Fewer than four bytes where a frame should start count as a cut, even after a
           // complete frame; four or more with a wrong magic count as a mismatch.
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

TEST(ZstdDecoderTest, MalformedBlocksFailWithoutCrashing) {
  Bytes reserved = HandFrame({0x00, 0x00}, "abc");
  // Magic (4) and header (2) put the three-byte block header at 6. Bit 0 marks the last block and
  // bits 1 and 2 hold the type, so the OR changes the type alone and keeps the length.
  reserved[6] |= 0x06;  // block type 3 is reserved
  EXPECT_FALSE(ZstdDecompress(reserved));
  const Bytes original = TextLike(100000, 9);
  Bytes good = ZstdEncoder(19).Compress(original);
  // Every corruption fails cleanly or decodes to the original: the content checksum leaves no third way.
  for (size_t at = 6; at < good.size(); at += 97) {
    // Each round damages one byte of a fresh copy. The first, at 6, falls in the content size:
    // 100000 is A0 86 01 00, and 0x86 ^ 0x5A = 0xDC makes it declare 122016.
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
TEST(ZstdDecoderTest, AReadersFailurePassesThroughUnchanged) {
  const Bytes text = TextLike(600000, 11);
  const Bytes frame = ZstdEncoder(3).Compress(text);
  for (const Error& cause : {Error("read a: input/output error", EIO), Error(ErrorKind::Authentication, "sealed")}) {
    size_t fed = 0;
    ZstdReader reader([&](MutableByteSpan out) -> Result<size_t> {
      // The first half of the frame is delivered in full before the failure, so complete blocks
      // are available to decode and the error must not swallow their output.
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
    // The loop also ends on a read of 0 bytes, so this tells the failure from a normal end of
    // data.
    ASSERT_FALSE(n);
    EXPECT_GT(got, 0u);
    EXPECT_EQ(n.error().message(), cause.message());
    EXPECT_EQ(n.error().kind(), cause.kind());
    EXPECT_EQ(n.error().sys_errno(), cause.sys_errno());
  }
}

TEST(ZstdDecoderTest, DecoderIsReusableAfterAnError) {
  ZstdDecoder decoder;
  const Bytes a = TextLike(50000, 10);
  Bytes bad = ZstdEncoder(3).Compress(a);
  // Damage in the checksum shows only after all the content is decoded, so the decoder fails with
  // a whole frame's state behind it, and the next call must start clean.
  bad.back() ^= 1;
  EXPECT_FALSE(decoder.Decompress(bad));
  Result<Bytes> r = decoder.Decompress(ZstdEncoder(3).Compress(a));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, a);
}

}  // namespace
}  // namespace qarc
