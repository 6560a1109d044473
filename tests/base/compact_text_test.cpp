/*
 * Compares two value types, one for text and one for bytes, with plain strings and byte vectors of
 * the same content. Both keep short values in place, so the tests walk lengths around that limit,
 * and the assignment tests take each pair of lengths to cross it in both directions. Throughout, a
 * copy must be independent of its source, a moved-from value must be empty, and a value assigned
 * from itself or from its own tail must come out right.
 */
#include "base/compact_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace qarc {
namespace {

// Distinct bytes, so that a value cut or shifted by one is seen.
std::string Letters(size_t n) {
  // The letters repeat after 26, but neighbours still differ, so a shift by one shows in long
  // texts too.
  std::string s;
  for (size_t i = 0; i < n; ++i) s += char('a' + i % 26);
  return s;
}

// Counting from 1 by default keeps these bytes apart from the zeros that resize adds; at the
// lengths used here the count stays below 256.
Bytes Seq(size_t n, uint8_t from = 1) {
  Bytes b;
  for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(from + i));
  return b;
}

// Lengths on both sides of the in-place capacities (15 for text, 16 for bytes).
constexpr size_t kLengths[] = {0, 1, 14, 15, 16, 17, 100};

TEST(CompactTextTest, HoldsEveryLengthAndCopiesAndMovesIt) {
  for (size_t n : kLengths) {
    SCOPED_TRACE(n);
    const std::string want = Letters(n);
    CompactText t(want);
    EXPECT_EQ(t.size(), n);
    EXPECT_EQ(t.empty(), n == 0);
    EXPECT_EQ(t.view(), want);
    EXPECT_EQ(std::string(t.c_str()), want);  // ends in a zero in either form

    CompactText copy(t);
    EXPECT_EQ(copy, t);
    EXPECT_NE(copy.data(), t.data());
    t = "other";  // the copy owns its bytes
    EXPECT_EQ(copy.view(), want);

    CompactText moved(std::move(copy));
    EXPECT_EQ(moved.view(), want);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from value is empty
    EXPECT_EQ(std::string(copy.c_str()), "");

    CompactText assigned;
    assigned = moved;
    EXPECT_EQ(assigned.view(), want);
    // The target already holds a value here, so the move has to replace it, not just fill an empty
    // object.
    assigned = std::move(moved);
    EXPECT_EQ(assigned.view(), want);
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)

    // The reference makes this a self-assignment without naming the same variable on both sides.
    // Storage given up before the source is read would lose the value, and a self-move must not
    // empty it as other moves do.
    CompactText& alias = assigned;
    assigned = alias;
    EXPECT_EQ(assigned.view(), want);
    assigned = std::move(alias);
    EXPECT_EQ(assigned.view(), want);
  }
}

TEST(CompactTextTest, AssignsAcrossTheBoundaryAndFromItsOwnBytes) {
  for (size_t from : kLengths) {
    for (size_t to : kLengths) {
      SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
      CompactText t(Letters(from));
      t = Letters(to);
      EXPECT_EQ(t.view(), Letters(to));
      EXPECT_EQ(std::string(t.c_str()), Letters(to));
    }
    // A part of the value itself: its tail, so that the bytes move.
    CompactText t(Letters(from));
    // Taken from a fresh string, since the assignment below overwrites the source of its own view.
    // From 17 letters, substr(8) leaves the 9 letters "ijklmnopq", so a long value also becomes
    // one short enough to be held in place.
    const std::string tail = Letters(from).substr(from / 2);
    t = t.view().substr(from / 2);
    EXPECT_EQ(t.view(), tail);
    t.clear();
    EXPECT_TRUE(t.empty());
  }
}

TEST(CompactTextTest, ComparesWithEveryTextType) {
  // One value on each side of the 15-character limit, so comparisons meet both forms.
  const CompactText shortText("file"), longText(Letters(20));
  EXPECT_EQ(shortText, "file");
  EXPECT_EQ("file", shortText);
  EXPECT_EQ(shortText, std::string("file"));
  EXPECT_EQ(std::string("file"), shortText);
  EXPECT_EQ(shortText, std::string_view("file"));
  EXPECT_EQ(std::string_view("file"), shortText);
  EXPECT_NE(shortText, "fil");
  EXPECT_NE(shortText, "files");
  EXPECT_NE(shortText, longText);
  EXPECT_EQ(longText, CompactText(Letters(20)));
  EXPECT_NE(longText, Letters(21));
  EXPECT_EQ(CompactText(), "");
  // A zero byte is part of the value.
  EXPECT_NE(CompactText(std::string_view("a\0b", 3)), CompactText("a"));

  // Order goes by content before length: "b" is above "abc" though shorter, and a prefix is below
  // the longer text.
  EXPECT_LT(CompactText("a"), CompactText("b"));
  EXPECT_LT(CompactText("ab"), CompactText(Letters(16)));  // "ab" < "abc…"
  EXPECT_GT(CompactText("b"), std::string_view("abc"));
  EXPECT_EQ("dir/" + shortText, "dir/file");
  EXPECT_EQ(shortText + ".txt", "file.txt");
}

TEST(CompactBytesTest, HoldsEveryLengthAndCopiesAndMovesIt) {
  for (size_t n : kLengths) {
    SCOPED_TRACE(n);
    const Bytes want = Seq(n);
    CompactBytes b(want);
    EXPECT_EQ(b.size(), n);
    EXPECT_EQ(b, want);
    EXPECT_EQ(b.bytes(), want);
    EXPECT_EQ(Bytes(b.begin(), b.end()), want);

    CompactBytes copy(b);
    EXPECT_EQ(copy, b);
    // An empty value has no first byte to overwrite; otherwise 0xEE differs from the 1 that Seq
    // starts with.
    if (n > 0) {
      b[0] = 0xEE;  // the copy owns its bytes
      EXPECT_EQ(copy, want);
      EXPECT_NE(copy, b);
    }

    CompactBytes moved(std::move(copy));
    EXPECT_EQ(moved, want);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move)

    // Starts with 40 bytes, beyond the in-place limit, so assigning up to 16 bytes has to go from
    // the long form to a short value.
    CompactBytes assigned(Seq(40, 100));
    assigned = moved;
    EXPECT_EQ(assigned, want);
    assigned = std::move(moved);
    EXPECT_EQ(assigned, want);
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)

    CompactBytes& alias = assigned;
    assigned = alias;
    EXPECT_EQ(assigned, want);
    assigned = std::move(alias);
    EXPECT_EQ(assigned, want);
  }
}

TEST(CompactBytesTest, ResizesAndAssignsAcrossTheBoundary) {
  for (size_t from : kLengths) {
    for (size_t to : kLengths) {
      SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
      CompactBytes b(Seq(from));
      b.resize(to);
      Bytes want = Seq(from);
      want.resize(to);  // zeros after the old end
      EXPECT_EQ(b, want);

      // Back to the starting length, so that the fill also goes from one length to the other
      // instead of starting at the size resize left.
      b = Seq(from);
      b.assign(to, 0x5A);
      EXPECT_EQ(b, Bytes(to, 0x5A));

      const Bytes source = Seq(to, 7);
      b.assign(source.begin(), source.end());
      EXPECT_EQ(b, source);
    }
    // Its own tail.
    CompactBytes b(Seq(from));
    // The span points into b itself, so its bytes must be read before they are overwritten or
    // their storage is released.
    b = ByteSpan(b).subspan(from / 2);
    EXPECT_EQ(b, ByteSpan(Seq(from)).subspan(from / 2));
  }
}

TEST(CompactBytesTest, ComparesWithBytesAndSpans) {
  const Bytes uuid = Seq(16);
  const CompactBytes b(uuid);
  EXPECT_EQ(b, uuid);
  EXPECT_EQ(uuid, b);
  EXPECT_EQ(b, ByteSpan(uuid));
  EXPECT_NE(b, Seq(15));
  EXPECT_NE(b, Seq(17));
  // Equal length with different content, after one byte too few and one too many.
  EXPECT_NE(b, Seq(16, 2));
  EXPECT_EQ(CompactBytes(), Bytes{});
  EXPECT_NE(CompactBytes(Seq(17)), CompactBytes(Seq(17, 0)));
}

TEST(CompactTextTest, PrintsReadably) {
  EXPECT_EQ(testing::PrintToString(CompactText("dir/a b.txt")), "dir/a b.txt");
  // Each byte prints as two hex digits, leading zero included, so a failed comparison shows exact
  // values.
  EXPECT_EQ(testing::PrintToString(CompactBytes(Bytes{0x00, 0x0F, 0xA0, 0xFF})), "{ 00 0f a0 ff }");
  EXPECT_EQ(testing::PrintToString(CompactBytes()), "{ }");
}

}  // namespace
}  // namespace qarc
