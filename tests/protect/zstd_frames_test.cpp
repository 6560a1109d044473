// FramedBlockReader on one table of damaged blocks of frames: the gaps it reports (where the failed frame began,
// where reading went on), and every plain byte it hands out outside them equal to the original.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "protect/read_ahead.h"
#include "protect/zstd_frames.h"
#include "protect/zstd_profile.h"

namespace qarc {
namespace {

constexpr uint64_t F = 200 << 10;  // two blocks a frame
constexpr uint64_t kLost = BlockGap::kLostToEnd;

// Text-like plain bytes, so that every block is compressed.
Bytes Plain(size_t n) {
  std::mt19937 rng(5);
  const char* words[] = {"north ", "south ", "east ", "west ", "up ", "down ", "left ", "right "};
  Bytes out;
  while (out.size() < n) {
    const char* w = words[rng() % 8];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
  }
  out.resize(n);
  return out;
}

// Frames of the given plain sizes, back to back; `starts` receives where each begins.
Bytes Frames(const Bytes& plain, const std::vector<uint64_t>& sizes, std::vector<size_t>& starts) {
  ZstdEncoder encoder(3);
  Bytes stored;
  uint64_t at = 0;
  for (uint64_t n : sizes) {
    starts.push_back(stored.size());
    encoder.CompressAppend(ByteSpan(plain).subspan(size_t(at), size_t(n)), stored);
    at += n;
  }
  return stored;
}

struct Expected {
  uint64_t unchecked, to;  // the gap's fields (`from` lies between them)
};

struct Row {
  std::string name;
  std::vector<uint64_t> sizes;  // plain bytes of each frame
  std::function<void(Bytes&, const std::vector<size_t>&)> damage;
  bool plainLengthKnown;
  std::vector<Expected> gaps;
};

void Flip(Bytes& b, size_t at) { b[at] ^= 0x5A; }

TEST(FramedBlockReaderTest, DamageCases) {
  const std::vector<uint64_t> five = {F, F, F, F, F / 2};
  const Row rows[] = {
      {"intact", five, [](Bytes&, const std::vector<size_t>&) {}, true, {}},
      // Block headers intact: the chain from the failed frame gives the next one's place.
      {"content of the middle frame", five, [](Bytes& b, auto& s) { Flip(b, s[2] + 1000); }, true,
       {{2 * F, 3 * F}}},
      {"content, length unknown", five, [](Bytes& b, auto& s) { Flip(b, s[2] + 1000); }, false, {{2 * F, 3 * F}}},
      // No frame starts there any more: the next one is found by its magic and placed from the end.
      {"magic of the middle frame", five, [](Bytes& b, auto& s) { Flip(b, s[2]); }, true, {{2 * F, 3 * F}}},
      {"magic, length unknown", five, [](Bytes& b, auto& s) { Flip(b, s[2]); }, false, {{2 * F, kLost}}},
      {"burst over two frames", five,
       [](Bytes& b, auto& s) {
         for (size_t i = s[1] + 500; i < s[2] + 500; ++i) Flip(b, i);
       },
       true, {{F, 3 * F}}},
      // The frame between two damaged stretches reaches neither the end nor a known frame: passed over.
      {"two damaged stretches", five,
       [](Bytes& b, auto& s) {
         Flip(b, s[1]);
         Flip(b, s[3]);
       },
       true, {{F, 4 * F}}},
      {"the last frame", five, [](Bytes& b, auto& s) { Flip(b, s[4] + 1000); }, true, {{4 * F, kLost}}},
      // A block written as one frame: what precedes the damage, nothing after it.
      {"one frame over all", {4 * F + F / 2}, [](Bytes& b, auto&) { Flip(b, b.size() / 2); }, true, {{0, kLost}}},
      // The first frame fails, so no frame size is known, and the intact frames after it declare three sizes, one
      // of them damaged: nothing corroborates a declared size, so only the last frame is placed (the damaged size
      // put the intact frame before it at a wrong offset).
      {"a damaged declared size, no frame size known", five,
       [](Bytes& b, auto& s) {
         Flip(b, s[0]);
         Flip(b, s[1]);
         const uint8_t descriptor = b[s[3] + 4];
         const bool singleSegment = (descriptor >> 5) & 1;
         const size_t dictionaryId = std::array<size_t, 4>{0, 1, 2, 4}[descriptor & 3];
         b[s[3] + 5 + (singleSegment ? 0 : 1) + dictionaryId] ^= 0x10;  // the content size's lowest byte
       },
       true, {{0, 4 * F}}},
      // Frames of one size but the last: a frame of another size stops the reckoning from the end.
      {"a frame of another size", {F, F, F, F / 2, F, F / 3}, [](Bytes& b, auto& s) { Flip(b, s[1]); }, true,
       {{F, kLost}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint64_t total = 0;
    for (uint64_t n : row.sizes) total += n;
    const Bytes plain = Plain(size_t(total));
    std::vector<size_t> starts;
    Bytes stored = Frames(plain, row.sizes, starts);
    row.damage(stored, starts);

    // The reader as it is, in memory and positioned, and the same decoded ahead on a thread of its own: the same
    // bytes and gaps come out, in the same order.
    for (const char* mode : {"in memory", "positioned", "read ahead"}) {
      SCOPED_TRACE(mode);
      const bool inMemory = std::string(mode) != "positioned";
      std::optional<FramedBlockReader> reader;
      const uint64_t length = row.plainLengthKnown ? total : 0;
      if (inMemory) {
        reader.emplace(ByteSpan(stored), length);
      } else {
        reader.emplace(
            [&](uint64_t at, MutableByteSpan out) -> Status {
              std::copy_n(stored.begin() + ptrdiff_t(at), out.size(), out.begin());
              return Ok();
            },
            stored.size(), length);
      }
      std::optional<ReadAhead> ahead;
      if (std::string(mode) == "read ahead") ahead.emplace(std::move(*reader), total);
      uint64_t at = 0;
      auto read = [&](MutableByteSpan out) {
        auto piece = ahead ? ahead->Read(out) : reader->Read(out);
        if (piece) at = piece->gap ? piece->gap->to : at + piece->bytes;
        return piece;
      };
      Bytes got(size_t(total) + 1, 0);
      std::vector<BlockGap> gaps;
      for (;;) {
        ASSERT_LE(at, total);
        if (!ahead) {
          ASSERT_EQ(reader->Position(), at);
        }
        auto piece = read(MutableByteSpan(got).subspan(size_t(at), std::min<size_t>(10000, got.size() - at)));
        ASSERT_TRUE(piece) << piece.error().message();
        if (piece->gap) {
          gaps.push_back(*piece->gap);
          if (piece->gap->to == kLost) break;
          continue;
        }
        if (piece->bytes == 0) break;
      }
      ASSERT_EQ(gaps.size(), row.gaps.size());
      for (size_t i = 0; i < gaps.size(); ++i) {
        EXPECT_EQ(gaps[i].unchecked, row.gaps[i].unchecked) << i;
        EXPECT_EQ(gaps[i].to, row.gaps[i].to) << i;
        EXPECT_LE(gaps[i].unchecked, gaps[i].from);
        EXPECT_TRUE(gaps[i].to == kLost || gaps[i].from <= gaps[i].to);
        EXPECT_FALSE(gaps[i].error.message().empty());
      }
      // Every byte outside the failed frames is the original.
      uint64_t from = 0;
      for (const BlockGap& g : gaps) {
        EXPECT_TRUE(std::equal(got.begin() + ptrdiff_t(from), got.begin() + ptrdiff_t(g.unchecked),
                               plain.begin() + ptrdiff_t(from)));
        from = g.to;
      }
      if (from != kLost) {
        EXPECT_TRUE(std::equal(got.begin() + ptrdiff_t(from), got.begin() + ptrdiff_t(total),
                               plain.begin() + ptrdiff_t(from)));
      }
    }
  }
}

// Read ahead, the block ends where the files' bytes end: nothing past the limit is decoded or handed out, and a
// fault of the reader stays for every later read.
TEST(FramedBlockReaderTest, ReadAheadStopsAtItsLimitAndKeepsAFault) {
  std::vector<size_t> starts;
  const Bytes plain = Plain(size_t(3 * F));
  const Bytes stored = Frames(plain, {F, F, F}, starts);
  const uint64_t limit = F + 12345;
  ReadAhead ahead(FramedBlockReader(ByteSpan(stored), 3 * F), limit);
  Bytes got;
  Bytes out(7000);
  for (;;) {
    auto piece = ahead.Read(out);
    ASSERT_TRUE(piece);
    ASSERT_FALSE(piece->gap);
    if (piece->bytes == 0) break;
    got.insert(got.end(), out.begin(), out.begin() + ptrdiff_t(piece->bytes));
  }
  EXPECT_EQ(got, Bytes(plain.begin(), plain.begin() + ptrdiff_t(limit)));
  auto again = ahead.Read(out);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes, 0u);

  ReadAhead failing(FramedBlockReader([](uint64_t, MutableByteSpan) -> Status { return Fail("read failed"); },
                                      stored.size(), 3 * F),
                    3 * F);
  for (int i = 0; i < 2; ++i) {
    auto piece = failing.Read(out);
    ASSERT_FALSE(piece);
    EXPECT_EQ(piece.error().message(), "read failed");
  }
}

// What is not damage of the block ends the reader with that error.
TEST(FramedBlockReaderTest, AFailedReadIsNoGap) {
  std::vector<size_t> starts;
  const Bytes stored = Frames(Plain(size_t(2 * F)), {F, F}, starts);
  FramedBlockReader reader([](uint64_t, MutableByteSpan) -> Status { return Fail("read failed"); }, stored.size(),
                           2 * F);
  Bytes out(1000);
  auto piece = reader.Read(out);
  ASSERT_FALSE(piece);
  EXPECT_EQ(piece.error().message(), "read failed");
  EXPECT_FALSE(reader.Read(out));
}

}  // namespace
}  // namespace qarc
