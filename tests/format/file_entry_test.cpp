#include "format/file_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <random>
#include <string>

namespace qarc {
namespace {

// ---- A small CBOR builder written independently of the encoder under test ----

void Put(Bytes& out, std::initializer_list<int> bytes) {
  // Arguments are ints so that callers can write plain literals and expressions such as m | 24;
  // each is cut to its low eight bits here, so a value above 255 would silently lose its upper
  // part.
  for (int b : bytes) out.push_back(uint8_t(b));
}

// Builds a CBOR head: the major type in the top three bits, then the argument v in the shortest
// form that holds it. For example HeadOf(0, 500) gives 0x19 0x01 0xF4, because 500 needs two
// bytes.
Bytes HeadOf(int major, uint64_t v) {
  Bytes out;
  uint8_t m = uint8_t(major << 5);
  // Arguments below 24 sit in the low five bits of the first byte. The values 24, 25, 26 and 27
  // there announce one, two, four or eight argument bytes instead.
  if (v < 24) {
    out.push_back(uint8_t(m | v));
  } else if (v < 0x100) {
    Put(out, {m | 24, int(v)});
  } else if (v < 0x10000) {
    Put(out, {m | 25, int(v >> 8), int(v & 0xFF)});
  } else if (v < 0x100000000ull) {
    out.push_back(uint8_t(m | 26));
    // CBOR arguments are big-endian, so the loop starts with the highest byte.
    for (int i = 3; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
  } else {
    out.push_back(uint8_t(m | 27));
    for (int i = 7; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
  }
  return out;
}

// Concatenation of pieces: Cat({Arr(1), Map(1), Txt("path"), Txt("x")}).
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Raw(std::initializer_list<int> bytes) {
  Bytes out;
  Put(out, bytes);
  return out;
}
Bytes Uint(uint64_t v) { return HeadOf(0, v); }
Bytes Neg(uint64_t n) { return HeadOf(1, n); }  // the value -1 - n
Bytes Byt(const Bytes& b) { return Cat({HeadOf(2, b.size()), b}); }
// The length in the head counts bytes, not characters, so a non-ASCII letter adds more than one.
Bytes Txt(const std::string& s) { return Cat({HeadOf(3, s.size()), Bytes(s.begin(), s.end())}); }
Bytes Arr(uint64_t n) { return HeadOf(4, n); }
Bytes Map(uint64_t n) { return HeadOf(5, n); }
Bytes Tag(uint64_t n) { return HeadOf(6, n); }
Bytes Null() { return Raw({0xF6}); }
// An index of one record whose map holds the given pairs.
Bytes OneRecord(uint64_t pairs, const Bytes& body) { return Cat({Arr(1), Map(pairs), body}); }

// Counts up from 0, so that a shifted, shortened or reordered byte string differs from the
// expected one; a run of equal bytes would hide that. Values start again at 0 after 255.
Bytes Seq(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i);
  return b;
}

// The decoder's error text; every rejection is also checked to be of kind Corrupt, the kind that tells damage (bad
// CBOR, a field out of range, a limit passed) from a failure of the platform or of memory.
// The input decoded as a stream handed out `piece` bytes at a time; a read of `faultAt` or more bytes fails.
Result<std::vector<FileEntry>> Streamed(const Bytes& input, size_t piece, size_t faultAt = SIZE_MAX) {
  // Number of bytes handed out so far. The callback captures it by reference, so it carries over
  // from one read to the next.
  size_t at = 0;
  return DeserializeIndexStream(input.size(), [&](MutableByteSpan out) -> Result<size_t> {
    // The test looks at the position before the read, so all bytes up to that point have already
    // been delivered when the fault comes. With the default SIZE_MAX it does not happen.
    if (at >= faultAt) return Fail(ErrorKind::Corrupt, "read fault");
    // A read is bounded by the piece size, the room the decoder offers and what is left of the
    // input. At the end of the input the last bound is 0, and the read returns 0 bytes.
    const size_t n = std::min({piece, out.size(), input.size() - at});
    std::copy_n(input.begin() + ptrdiff_t(at), n, out.begin());
    at += n;
    return n;
  });
}

// The stream decoder gives exactly what the whole-input decoder gives, however the input arrives.
void ExpectStreamedAlike(const Bytes& input, const Result<std::vector<FileEntry>>& whole) {
  // Pieces of one byte split every multi-byte head and string, pieces of five end at shifting
  // places, and size + 1 lets a single read carry everything. The added 1 also keeps the piece
  // size above zero for empty input.
  for (size_t piece : {size_t(1), size_t(5), input.size() + 1}) {
    auto streamed = Streamed(input, piece);
    // Both results must agree on success before either value or error is read below. A failure
    // here leaves only this helper, and the calling test goes on.
    ASSERT_EQ(streamed.has_value(), whole.has_value()) << "piece " << piece;
    if (whole) EXPECT_EQ(*streamed, *whole) << "piece " << piece;
    else EXPECT_EQ(streamed.error().message(), whole.error().message()) << "piece " << piece;
  }
}

// Returns text for both outcomes so that callers can compare with one string.
std::string Message(const Bytes& input) {
  auto r = DeserializeIndex(input);
  // The few inputs of millions of records that test the limits are left to the whole-input decoder.
  if (input.size() <= (size_t(1) << 20)) ExpectStreamedAlike(input, r);
  // An input that was wrongly accepted shows up in the failure as "<ok>" beside the error that was
  // expected.
  if (r) return "<ok>";
  EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt) << r.error().message();
  return r.error().message();
}

// The values are spread over the argument widths: 23 fits in the head, 24 and 255 take one more
// byte, 256 takes two, 65536 takes four and 0x100000000 takes eight. ChunkGroupId stays empty.
// Several tests depend on these exact values: the known-bytes test spells them out, the window
// test searches for permissions 0644, and the group key test needs the empty id.
FileEntry Sample() {
  FileEntry e;
  e.Path = "a/b.txt";
  e.Type = "file";
  e.UUID = Seq(16);
  e.CreationTime = -1;
  e.ModificationTime = 638355968000000000;
  e.Permissions = 0644;
  e.Status = 0;
  e.OriginalFilename = "b.txt";
  e.UncompressedSize = 24;
  e.Checksum = 0xCBF43926;
  e.DataOffset = 0x100000000ull;
  e.DataSize = 23;
  e.Compression = 1;
  e.BlockFileIndex = 255;
  e.ChunkIndex = 256;
  e.TotalChunks = 65536;
  return e;
}

// ---- Known answers ----

TEST(IndexEncodeTest, OneRecordKnownBytes) {
  // 0x81 opens an array of one record and 0xB1 a map of 17 pairs, whose order is part of the
  // expectation. Some keys are spelled out as a raw head and letters, so the check does not rest
  // on Txt alone: 0x71 is 0x60 + 17 for the 17 letters of modification_time, and 0x6C is 0x60 + 12
  // for total_chunks. Permissions 0644 is 420, or 0x01A4.
  Bytes expected = Cat({
      Raw({0x81, 0xB1}),
      Raw({0x64, 'p', 'a', 't', 'h'}), Raw({0x67, 'a', '/', 'b', '.', 't', 'x', 't'}),
      Raw({0x64, 't', 'y', 'p', 'e'}), Raw({0x64, 'f', 'i', 'l', 'e'}),
      Raw({0x64, 'u', 'u', 'i', 'd'}), Raw({0x50}), Seq(16),
      Txt("creation_time"), Raw({0x20}),
      Raw({0x71}), Bytes{'m', 'o', 'd', 'i', 'f', 'i', 'c', 'a', 't', 'i', 'o', 'n', '_', 't', 'i', 'm', 'e'},
      Raw({0x1B, 0x08, 0xDB, 0xE5, 0x5E, 0xE8, 0xE4, 0x00, 0x00}),
      Txt("permissions"), Raw({0x19, 0x01, 0xA4}),
      Txt("status"), Raw({0x00}),
      Txt("original_filename"), Raw({0x65, 'b', '.', 't', 'x', 't'}),
      Txt("uncompressed_size"), Raw({0x18, 0x18}),
      Txt("checksum"), Raw({0x1A, 0xCB, 0xF4, 0x39, 0x26}),
      Txt("data_offset"), Raw({0x1B, 0, 0, 0, 1, 0, 0, 0, 0}),
      Txt("data_size"), Raw({0x17}),
      Txt("compression"), Raw({0x01}),
      Txt("block_file_index"), Raw({0x18, 0xFF}),
      Txt("chunk_group_id"), Raw({0x40}),
      Txt("chunk_index"), Raw({0x19, 0x01, 0x00}),
      Raw({0x6C}), Bytes{'t', 'o', 't', 'a', 'l', '_', 'c', 'h', 'u', 'n', 'k', 's'}, Raw({0x1A, 0, 1, 0, 0}),
  });
  EXPECT_EQ(SerializeIndex({Sample()}), expected);
}

TEST(IndexEncodeTest, EmptyListIsNull) {
  EXPECT_EQ(SerializeIndex({}), Raw({0xF6}));
  // The encoder writes null for an empty list, but the decoder also takes an empty array of
  // definite length and one of indefinite length.
  for (const Bytes& in : {Raw({0xF6}), Raw({0x80}), Raw({0x9F, 0xFF})}) {
    auto r = DeserializeIndex(in);
    // The text after << is built only when the assertion fails, so error() is not asked of a good
    // result.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->empty());
  }
}

TEST(IndexEncodeTest, ShortestHeadsAndNegativeValues) {
  struct Case {
    int64_t value;
    Bytes encoded;
  };
  // The values stand on both sides of each change in width. A negative value v is stored as -1 - v
  // under major type 1: -24 becomes 23 and still fits in the head as 0x37, -25 becomes 24 and
  // needs an extra byte, and -257 becomes 256 and needs two. INT64_MIN becomes 2^63 - 1, the
  // largest argument an int64 can need on the negative side.
  const Case cases[] = {
      {0, Raw({0x00})},
      {23, Raw({0x17})},
      {24, Raw({0x18, 24})},
      {255, Raw({0x18, 0xFF})},
      {256, Raw({0x19, 0x01, 0x00})},
      {65535, Raw({0x19, 0xFF, 0xFF})},
      {65536, Raw({0x1A, 0, 1, 0, 0})},
      {4294967295, Raw({0x1A, 0xFF, 0xFF, 0xFF, 0xFF})},
      {4294967296, Raw({0x1B, 0, 0, 0, 1, 0, 0, 0, 0})},
      {-1, Raw({0x20})},
      {-24, Raw({0x37})},
      {-25, Raw({0x38, 24})},
      {-257, Raw({0x39, 0x01, 0x00})},
      {INT64_MIN, Raw({0x3B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {INT64_MAX, Raw({0x1B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const Case& c : cases) {
    FileEntry e;
    e.CreationTime = c.value;
    Bytes out = SerializeIndex({e});
    // creation_time is the fourth pair: 0x81 0xB1, "path" "", "type" "", "uuid" h'', key "creation_time".
    const size_t at = 2 + 5 + 1 + 5 + 1 + 5 + 1 + 14;
    // The offset comes to 34: two heads, three four-letter keys with one-byte empty values (18
    // bytes), and 14 bytes for creation_time with its head. A shorter output has to stop here,
    // because the slice below would run past its end.
    ASSERT_GE(out.size(), at + c.encoded.size());
    EXPECT_EQ(Bytes(out.begin() + at, out.begin() + at + c.encoded.size()), c.encoded) << c.value;
    auto back = DeserializeIndex(out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ((*back)[0].CreationTime, c.value);
  }
}

// ---- Round trips ----

TEST(IndexRoundTripTest, ExtremesAndOddContent) {
  // Numbers stand at the limits of their types, and DataSize is one less than the other two
  // unsigned 64-bit fields so that a swap with them shows. The 300-letter name needs a two-byte
  // length, and the path holds multi-byte characters.
  FileEntry max;
  max.Path = "dir/ünïcødé 文件.bin";
  max.Type = "file";
  max.UUID = Seq(17);
  max.CreationTime = INT64_MIN;
  max.ModificationTime = INT64_MAX;
  max.Permissions = UINT16_MAX;
  max.Status = UINT8_MAX;
  max.OriginalFilename = std::string(300, 'x');
  max.UncompressedSize = UINT64_MAX;
  max.Checksum = UINT32_MAX;
  max.DataOffset = UINT64_MAX;
  max.DataSize = UINT64_MAX - 1;
  max.Compression = UINT8_MAX;
  max.BlockFileIndex = UINT32_MAX;
  max.ChunkGroupId = Seq(16);
  max.ChunkIndex = UINT32_MAX;
  max.TotalChunks = UINT32_MAX;
  FileEntry negative = Sample();
  negative.CreationTime = -621355968000000000;
  negative.ModificationTime = -25;
  // The all-default record sits between full ones, so a value carried over from the record before
  // it would break the comparison.
  std::vector<FileEntry> list = {Sample(), FileEntry{}, max, negative};
  auto back = DeserializeIndex(SerializeIndex(list));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, list);
}

// Records hold short texts and 16-byte ids in place and longer ones on the heap: every field on both sides of that
// size, each beside neighbours of other lengths, so that a value written into the wrong field or form shows.
TEST(IndexRoundTripTest, FieldLengthsAroundTheInPlaceSize) {
  std::vector<FileEntry> list;
  // The remainders keep the other fields between 0 and 17 bytes while the path takes n. For n = 16
  // the type has 17 letters, the original name none, the uuid 16 bytes and the group id 17, so
  // neighbours fall on different sides of the limit.
  for (size_t n : {0, 1, 15, 16, 17, 64}) {
    FileEntry e = Sample();
    e.Path = std::string(n, 'p');
    e.Type = std::string((n + 1) % 18, 't');
    e.OriginalFilename = std::string((n + 2) % 18, 'o');
    e.UUID = Seq(n);
    e.ChunkGroupId = Seq((n + 1) % 18);
    list.push_back(e);
  }
  const Bytes bytes = SerializeIndex(list);
  // The size computed without encoding has to match the bytes really written, for short and long
  // fields alike.
  EXPECT_EQ(bytes.size(), SerializedIndexSize(list));
  auto back = DeserializeIndex(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, list);
  // This call passes a temporary instead of the named buffer, so the entries compared below must
  // hold up without the caller keeping the input alive.
  auto owned = DeserializeIndex(Bytes(bytes));
  ASSERT_TRUE(owned.has_value()) << owned.error().message();
  EXPECT_EQ(*owned, list);
}

// ---- Decoding rules ----

struct Accept {
  // One accepted input with the single record it must decode to; the name labels a failure.
  const char* name;
  Bytes input;
  FileEntry expected;
};

// The other fields keep their defaults, so comparing whole records also shows that nothing else
// was set.
FileEntry WithPath(std::string path) {
  FileEntry e;
  e.Path = std::move(path);
  return e;
}
FileEntry WithUUID(Bytes uuid) {
  FileEntry e;
  e.UUID = std::move(uuid);
  return e;
}

TEST(IndexDecodeTest, AcceptedForms) {
  // Expected result of the case with keys in any order. That input also carries a status of
  // undefined (0xF7), which leaves the field at zero just as null would.
  FileEntry sizes;
  sizes.DataSize = 7;
  sizes.Permissions = 0755;
  FileEntry times;
  times.CreationTime = -5;
  times.ModificationTime = 5;
  // The number given to OneRecord has to equal the pairs in the body, or the input is malformed
  // before the rule in question is reached. Tags and nested values do not count: the row with
  // skipped values of every kind has 9 pairs, a to h and then path. Ending on path shows that the
  // decoder found its place again after each skipped value. In the row on joined chunks, 0xC3 and
  // 0xA9 are one character split over two chunks, so neither chunk is valid UTF-8 alone.
  const Accept cases[] = {
      {"capital key matched ignoring case; later exact key skipped",
       OneRecord(2, Cat({Txt("PATH"), Txt("upper"), Txt("path"), Txt("lower")})), WithPath("upper")},
      {"mixed case key", OneRecord(1, Cat({Txt("Path"), Txt("p")})), WithPath("p")},
      {"first occurrence wins", OneRecord(2, Cat({Txt("path"), Txt("one"), Txt("path"), Txt("two")})),
       WithPath("one")},
      {"null fills the field: a later duplicate is skipped",
       OneRecord(2, Cat({Txt("path"), Null(), Txt("path"), Txt("two")})), WithPath("")},
      {"duplicate with a bad value is skipped unread",
       OneRecord(2, Cat({Txt("path"), Txt("one"), Txt("path"), Uint(5)})), WithPath("one")},
      {"unknown text key skipped with its value",
       OneRecord(2, Cat({Txt("comment"), Map(1), Txt("k"), Arr(2), Uint(1), Uint(2), Txt("path"), Txt("p")})),
       WithPath("p")},
      {"integer keys skipped with their values",
       OneRecord(3, Cat({Uint(1), Txt("x"), Neg(0), Byt(Seq(3)), Txt("path"), Txt("p")})), WithPath("p")},
      {"skipped values of every kind",
       OneRecord(9, Cat({Txt("a"), Cat({Tag(1), Uint(100)}), Txt("b"), Raw({0xFB, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44,
                                                                             0x2D, 0x18}),
                         Txt("c"), Raw({0xF8, 0x20}), Txt("d"), Raw({0x7F, 0x61, 'a', 0x60, 0xFF}),
                         Txt("e"), Raw({0x9F, 0x01, 0x9F, 0xFF, 0xFF}), Txt("f"), Raw({0xBF, 0x01, 0x02, 0xFF}),
                         Txt("g"), Raw({0xF5}), Txt("h"), Raw({0xF9, 0x3C, 0x00}), Txt("path"), Txt("p")})),
       WithPath("p")},
      {"keys in any order, absent ones zero",
       OneRecord(3, Cat({Txt("permissions"), Uint(0755), Txt("data_size"), Uint(7), Txt("status"), Raw({0xF7})})),
       sizes},
      {"signed fields take both major types",
       OneRecord(2, Cat({Txt("modification_time"), Uint(5), Txt("creation_time"), Neg(4)})), times},
      {"indefinite-length text", OneRecord(1, Cat({Txt("path"), Raw({0x7F, 0x62, 'a', 'b', 0x61, 'c', 0xFF})})),
       WithPath("abc")},
      {"chunks are joined", OneRecord(1, Cat({Txt("path"), Raw({0x7F, 0x61, 0xC3, 0x61, 0xA9, 0xFF})})),
       WithPath("\xC3\xA9")},
      // Text that is not UTF-8 is taken as its bytes, so another writer's Latin-1 names still read.
      {"text that is not UTF-8", OneRecord(1, Cat({Txt("path"), Raw({0x62, 0xC3, 0x28})})), WithPath("\xC3(")},
      {"a surrogate's encoding", OneRecord(1, Cat({Txt("path"), Raw({0x63, 0xED, 0xA0, 0x80})})),
       WithPath("\xED\xA0\x80")},
      {"indefinite-length key", OneRecord(1, Cat({Raw({0x7F, 0x62, 'p', 'a', 0x62, 't', 'h', 0xFF}), Txt("p")})),
       WithPath("p")},
      {"tag around a value is looked through", OneRecord(1, Cat({Txt("path"), Tag(32), Tag(0), Txt("p")})),
       WithPath("p")},
      {"indefinite-length bytes", OneRecord(1, Cat({Txt("uuid"), Raw({0x5F, 0x41, 7, 0x40, 0x42, 8, 9, 0xFF})})),
       WithUUID(Bytes{7, 8, 9})},
      {"array of small integers as bytes", OneRecord(1, Cat({Txt("uuid"), Arr(3), Uint(0), Uint(200), Uint(255)})),
       WithUUID(Bytes{0, 200, 255})},
      {"indefinite array as bytes", OneRecord(1, Cat({Txt("uuid"), Raw({0x9F, 0x01, 0x02, 0xFF})})),
       WithUUID(Bytes{1, 2})},
      {"null bytes stay empty", OneRecord(1, Cat({Txt("uuid"), Null()})), WithUUID({})},
      {"indefinite record map", Cat({Arr(1), Raw({0xBF}), Txt("path"), Txt("p"), Raw({0xFF})}), WithPath("p")},
      {"indefinite top array", Cat({Raw({0x9F}), Map(1), Txt("path"), Txt("p"), Raw({0xFF})}), WithPath("p")},
      {"null record is all zero", Cat({Arr(1), Null()}), FileEntry{}},
      {"empty record is all zero", Cat({Arr(1), Map(0)}), FileEntry{}},
  };
  // The two assertions guard the access to element 0; the first case that fails one of them ends
  // the test.
  for (const Accept& c : cases) {
    auto r = DeserializeIndex(c.input);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    ASSERT_EQ(r->size(), 1u) << c.name;
    EXPECT_EQ((*r)[0], c.expected) << c.name;
  }
}

// One refused input with the complete error text it must give.
struct Reject {
  Bytes input;
  const char* message;
};

// Uses expectations, not assertions, so one wrong message does not hide the cases after it. The
// number in a failure counts from 0 within the list.
void ExpectRejected(const std::vector<Reject>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Message(cases[i].input), cases[i].message) << "case " << i;
  }
}

TEST(IndexDecodeTest, FieldTypeErrors) {
  // The numeric cases go one past the limit of the field, such as 65536 for uint16 and 256 for
  // uint8. Neg(1ull << 63) stands for -1 - 2^63, one below the smallest int64, and Neg(UINT64_MAX)
  // for -2^64. Both must be printed in full although no 64-bit signed type holds them. For a uuid
  // given as an array, the message speaks of an element instead of the field.
  ExpectRejected({
      {OneRecord(1, Cat({Txt("permissions"), Uint(65536)})),
       "cbor: value 65536 overflows field permissions of type uint16"},
      {OneRecord(1, Cat({Txt("status"), Uint(256)})), "cbor: value 256 overflows field status of type uint8"},
      {OneRecord(1, Cat({Txt("checksum"), Uint(1ull << 32)})),
       "cbor: value 4294967296 overflows field checksum of type uint32"},
      {OneRecord(1, Cat({Txt("data_size"), Neg(0)})),
       "cbor: cannot unmarshal negative integer into field data_size of type uint64"},
      {OneRecord(1, Cat({Txt("uuid"), Txt("0123456789abcdef")})),
       "cbor: cannot unmarshal text string into field uuid of type byte string"},
      {OneRecord(1, Cat({Txt("path"), Byt(Seq(2))})),
       "cbor: cannot unmarshal byte string into field path of type text string"},
      {OneRecord(1, Cat({Txt("type"), Raw({0xF5})})),
       "cbor: cannot unmarshal boolean into field type of type text string"},
      {OneRecord(1, Cat({Txt("chunk_index"), Raw({0xF9, 0x3C, 0x00})})),
       "cbor: cannot unmarshal floating-point number into field chunk_index of type uint32"},
      {OneRecord(1, Cat({Txt("chunk_index"), Map(1), Uint(1), Arr(1), Uint(2)})),
       "cbor: cannot unmarshal map into field chunk_index of type uint32"},
      {OneRecord(1, Cat({Txt("creation_time"), Uint(1ull << 63)})),
       "cbor: value 9223372036854775808 overflows field creation_time of type int64"},
      {OneRecord(1, Cat({Txt("creation_time"), Neg(1ull << 63)})),
       "cbor: value -9223372036854775809 overflows field creation_time of type int64"},
      {OneRecord(1, Cat({Txt("modification_time"), Neg(UINT64_MAX)})),
       "cbor: value -18446744073709551616 overflows field modification_time of type int64"},
      {OneRecord(1, Cat({Txt("creation_time"), Txt("now")})),
       "cbor: cannot unmarshal text string into field creation_time of type int64"},
      {OneRecord(1, Cat({Txt("uuid"), Arr(2), Uint(1), Uint(256)})),
       "cbor: value 256 overflows an element of field uuid of type byte string"},
      {OneRecord(1, Cat({Txt("chunk_group_id"), Arr(1), Neg(0)})),
       "cbor: cannot unmarshal negative integer into an element of field chunk_group_id of type byte string"},
  });
}

TEST(IndexDecodeTest, StructureErrors) {
  // Some of these forms are accepted elsewhere. A tag is looked through around a value but refused
  // around a key, and text that is not UTF-8 is kept as a path but refused as a key. In the input
  // with two records the first is fine, so the second must be examined too.
  ExpectRejected({
      {Map(0), "cbor: cannot unmarshal map into the index of type array of records"},
      {Raw({0xF7}), "cbor: cannot unmarshal undefined into the index of type array of records"},
      {Uint(3), "cbor: cannot unmarshal positive integer into the index of type array of records"},
      {Cat({Arr(2), Map(0), Txt("x")}), "cbor: cannot unmarshal text string into an index record of type map"},
      {Cat({Arr(1), Arr(1), Map(0)}), "cbor: cannot unmarshal array into an index record of type map"},
      {OneRecord(1, Cat({Byt(Seq(1)), Uint(0)})), "cbor: record key of type byte string is not supported"},
      {OneRecord(1, Cat({Arr(1), Txt("path"), Uint(0)})), "cbor: record key of type array is not supported"},
      {OneRecord(1, Cat({Tag(0), Txt("path"), Txt("p")})), "cbor: record key of type tag is not supported"},
      {OneRecord(1, Cat({Null(), Uint(0)})), "cbor: record key of type null is not supported"},
      {OneRecord(1, Cat({Raw({0x61, 0xFF}), Uint(0)})), "cbor: invalid UTF-8 string as record key"},
  });
}

TEST(IndexDecodeTest, FirstErrorWinsAndNothingPartialIsReturned) {
  // Record one has a good path and then permissions out of range, record two has text for a uuid,
  // and record three is good. The message must be the one for the permissions, the earliest in the
  // input.
  Bytes twoBad = Cat({Arr(3), Map(2), Txt("path"), Txt("fine"), Txt("permissions"), Uint(70000), Map(1),
                      Txt("uuid"), Txt("t"), Map(1), Txt("path"), Txt("p")});
  EXPECT_EQ(Message(twoBad), "cbor: value 70000 overflows field permissions of type uint16");
  // A malformation anywhere is found before any field is looked at.
  Bytes typedThenMalformed = Cat({twoBad, Raw({0x00})});
  // The added zero byte comes directly after the complete index, so its position equals the length
  // of twoBad.
  EXPECT_EQ(Message(typedThenMalformed), "cbor: 1 bytes of extraneous data starting at index " +
                                             std::to_string(twoBad.size()));
}

TEST(IndexDecodeTest, WellFormednessErrors) {
  Bytes huge = Raw({0x5B, 0x10, 0, 0, 0, 0, 0, 0, 0});  // a byte string claiming 2^60 bytes
  // Nine bytes of head leave 11 bytes of content, far fewer than claimed, so the length has to be
  // checked against what is really there.
  huge.resize(20, 0xAA);
  // Empty input gives "EOF", while input that stops inside an item gives "unexpected EOF". The
  // additional information is the low five bits of the first byte: 0x1C gives 28, 0x5E gives 30
  // and 0x3F gives 31. Declared counts are judged from the head, before any element: 2^24 + 1
  // records exceed the limit at once, whereas exactly 2^24 pass it and then run out of input. The
  // higher limit belongs to the untagged top-level array; under a tag, 131073 elements are already
  // too many.
  ExpectRejected({
      {{}, "EOF"},
      {Raw({0x81}), "unexpected EOF"},
      {Raw({0x81, 0xB1}), "unexpected EOF"},
      {Raw({0x62, 'a'}), "unexpected EOF"},
      {Raw({0x19, 0x01}), "unexpected EOF"},
      {Raw({0x9F, 0xF6}), "unexpected EOF"},
      {Raw({0x5F, 0x41}), "unexpected EOF"},
      {huge, "unexpected EOF"},
      {Cat({Arr(1), Map(1), Txt("path"), Raw({0x7B, 0x10, 0, 0, 0, 0, 0, 0, 0, 'a'})}), "unexpected EOF"},
      {Raw({0xF6, 0x00}), "cbor: 1 bytes of extraneous data starting at index 1"},
      {Raw({0x80, 0x80, 0x80}), "cbor: 2 bytes of extraneous data starting at index 1"},
      {Raw({0x1C}), "cbor: invalid additional information 28 for positive integer"},
      {Raw({0x81, 0x5E}), "cbor: invalid additional information 30 for byte string"},
      {Raw({0x3F}), "cbor: invalid additional information 31 for negative integer"},
      {Raw({0xDF, 0x00}), "cbor: invalid additional information 31 for tag"},
      {Raw({0xFF}), "cbor: unexpected \"break\" code"},
      {Raw({0x82, 0x00, 0xFF}), "cbor: unexpected \"break\" code"},
      {Raw({0xBF, 0x61, 'a', 0xFF}), "cbor: \"break\" code after a map key without its value"},
      {Raw({0x5F, 0x61, 'a', 0xFF}), "cbor: wrong element type text string for indefinite-length byte string"},
      {Raw({0x7F, 0x00, 0xFF}), "cbor: wrong element type positive integer for indefinite-length text string"},
      {Raw({0x5F, 0x5F, 0xFF, 0xFF}), "cbor: indefinite-length chunk inside indefinite-length byte string"},
      {Raw({0x81, 0xF8, 0x1F}), "cbor: invalid simple value 31 in two-byte form"},
      {Raw({0x9B, 0x10, 0, 0, 0, 0, 0, 0, 0}), "cbor: exceeded max number of elements 16777216 for CBOR array"},
      {Raw({0x9A, 0x01, 0x00, 0x00, 0x01}), "cbor: exceeded max number of elements 16777216 for CBOR array"},
      {Raw({0x9A, 0x01, 0x00, 0x00, 0x00}), "unexpected EOF"},  // 2^24 records declared, none there
      {Cat({Arr(1), Arr(131073)}), "cbor: exceeded max number of elements 131072 for CBOR array"},
      {Cat({Arr(1), Map(1), Txt("x"), Arr(131073)}), "cbor: exceeded max number of elements 131072 for CBOR array"},
      {Cat({Tag(7), Arr(131073)}), "cbor: exceeded max number of elements 131072 for CBOR array"},
      {Cat({Arr(1), Map(131073)}), "cbor: exceeded max number of key-value pairs 131072 for CBOR map"},
      {Raw({0xBB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       "cbor: exceeded max number of key-value pairs 131072 for CBOR map"},
  });
}

// Nesting: arrays, maps and tags each open a level; the top-level array is level 1.
Bytes NestedUnknownValue(int totalLevels, bool useTags) {
  // top array (1) > record map (2) > value nested (totalLevels - 2) more levels.
  Bytes value;
  // The array and the record map around the value use up two levels. For a total of 32 the loop
  // therefore opens 30.
  for (int i = 0; i < totalLevels - 2; ++i) {
    Bytes open = useTags ? Tag(7) : Arr(1);
    value.insert(value.end(), open.begin(), open.end());
  }
  // An integer closes the chain: each array of one and each tag still needs its one item, and an
  // integer adds no level.
  value.push_back(0x00);
  // The path after the deep value shows that decoding resumes at the right byte once the value has
  // been skipped.
  return OneRecord(2, Cat({Txt("deep"), value, Txt("path"), Txt("p")}));
}

TEST(IndexLimitTest, NestingDepth) {
  // Arrays and tags have to count alike: 32 levels decode and 33 do not.
  for (bool tags : {false, true}) {
    auto ok = DeserializeIndex(NestedUnknownValue(32, tags));
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ((*ok)[0].Path, "p");
    EXPECT_EQ(Message(NestedUnknownValue(33, tags)), "cbor: exceeded max nested level 32");
  }
  // Far deeper input fails the same way without using the stack.
  Bytes deep(1000000, 0x81);
  // The input also ends before its arrays are filled, yet the depth is reported, because the limit
  // is passed long before the end. At a million bytes it is still small enough for the stream
  // decoder to be run on it as well.
  EXPECT_EQ(Message(deep), "cbor: exceeded max nested level 32");
  Bytes deepIndefinite(1000000, 0x9F);
  EXPECT_EQ(Message(deepIndefinite), "cbor: exceeded max nested level 32");
}

// The index's own array holds more records than any other array may hold elements: 131072 and 131073 records
// both decode, definite or indefinite, while a nested array stops at 131072 (the table above).
TEST(IndexLimitTest, RecordCountLimit) {
  for (size_t count : {kCborMaxArrayElements, kCborMaxArrayElements + 1}) {
    SCOPED_TRACE(count);
    std::vector<FileEntry> list(count);
    // Numbering the records lets the check of the last one reveal a lost or repeated record.
    for (size_t i = 0; i < list.size(); ++i) list[i].ChunkIndex = uint32_t(i);
    Bytes encoded = SerializeIndex(list);
    // The count takes four bytes here: 131072 is 0x00020000 and 131073 is 0x00020001. The first
    // three bytes of the output are therefore the same for both counts.
    ASSERT_EQ(Bytes(encoded.begin(), encoded.begin() + 3), Raw({0x9A, 0x00, 0x02}));
    auto ok = DeserializeIndex(encoded);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    ASSERT_EQ(ok->size(), count);
    EXPECT_EQ(ok->back().ChunkIndex, count - 1);
    EXPECT_EQ(SerializedIndexSize(list), encoded.size());
  }
}

TEST(IndexLimitTest, IndefiniteContainersCountToo) {
  // An indefinite array declares no count, so the limit can only be applied by counting the
  // elements. A null record is a single byte, which keeps the input small.
  Bytes records = Raw({0x9F});
  records.insert(records.end(), kCborMaxArrayElements + 1, 0xF6);
  records.push_back(0xFF);
  auto ok = DeserializeIndex(records);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->size(), kCborMaxArrayElements + 1);

  // The index's limit, met by one null record too many (refused before any record is decoded).
  Bytes tooMany = Raw({0x9F});
  // At over 16 MiB this input is beyond the size up to which Message also runs the stream decoder.
  tooMany.insert(tooMany.end(), kMaxIndexRecords + 1, 0xF6);
  tooMany.push_back(0xFF);
  EXPECT_EQ(Message(tooMany), "cbor: exceeded max number of elements 16777216 for CBOR array");

  // The array belongs to an unknown key, so the lower limit holds for values that are skipped as
  // well.
  Bytes nested = Cat({Arr(1), Map(1), Txt("x"), Raw({0x9F})});
  nested.insert(nested.end(), kCborMaxArrayElements + 1, 0xF6);
  nested.push_back(0xFF);
  EXPECT_EQ(Message(nested), "cbor: exceeded max number of elements 131072 for CBOR array");

  Bytes bigMap = Cat({Arr(1), Raw({0xBF})});
  // The loop runs to the limit inclusive and so writes one pair too many. All the keys are the
  // same integer 0, which shows that repeated keys count as pairs.
  for (size_t i = 0; i <= kCborMaxArrayElements; ++i) Put(bigMap, {0x00, 0x00});
  bigMap.push_back(0xFF);
  EXPECT_EQ(Message(bigMap), "cbor: exceeded max number of key-value pairs 131072 for CBOR map");
  bigMap.erase(bigMap.end() - 3, bigMap.end() - 1);  // exactly 131072 integer-keyed pairs: all skipped
  auto okMap = DeserializeIndex(bigMap);
  ASSERT_TRUE(okMap.has_value()) << okMap.error().message();
  EXPECT_EQ((*okMap)[0], FileEntry{});
}

// Every truncation and many single-byte changes of a real index give a result or an error, never a crash.
TEST(IndexDamageTest, TruncationsAndMutations) {
  FileEntry second = Sample();
  second.ChunkGroupId = Seq(16);
  Bytes good = SerializeIndex({Sample(), second});
  // The head promises two records, so every proper prefix is incomplete, and only the empty one
  // gives the other message. The full length is left out because it decodes.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_EQ(Message(Bytes(good.begin(), good.begin() + n)), n == 0 ? "EOF" : "unexpected EOF") << n;
  }
  // A fixed seed gives the same changes on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    Bytes bad = good;
    // Changes one to three bytes, depending on i. The damaged index may still be valid, which is
    // why the returned text is dropped; Message itself still checks the kind of an error and that
    // both decoders agree.
    for (int k = 0; k < 1 + i % 3; ++k) bad[rng() % bad.size()] = uint8_t(rng());
    (void)Message(bad);
  }
}

// ---- Group key ----

TEST(GroupIDTest, ChunkGroupIdOnlyWhenExactly16Bytes) {
  FileEntry e;
  e.UUID = Seq(16);
  e.ChunkGroupId = Bytes(16, 0xCC);
  EXPECT_EQ(groupID(e), Bytes(16, 0xCC));
  // No bytes, one too few and one too many: in each case the uuid has to be used instead.
  for (size_t n : {0, 15, 17}) {
    e.ChunkGroupId = Bytes(n, 0xCC);
    EXPECT_EQ(groupID(e), Seq(16)) << n;
  }
  // The fallback has no length rule of its own, and a uuid of three bytes is returned as it is.
  e.UUID = Seq(3);
  EXPECT_EQ(groupID(e), Seq(3));
  // A single-container record round-trips its empty ChunkGroupId and so groups by UUID.
  FileEntry single = Sample();
  auto back = DeserializeIndex(SerializeIndex({single}));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE((*back)[0].ChunkGroupId.empty());
  EXPECT_EQ(groupID((*back)[0]), single.UUID);
}

}  // namespace
}  // namespace qarc

namespace qarc {
namespace {

// ---- Pairs of our own after the 17 ----

FileEntry WithExtras() {
  FileEntry e = Sample();
  // Filling x fills the extras of e. The gid does not fit in 16 bits, and one attribute has an
  // empty value, which must survive as present and empty.
  EntryExtras& x = e.Extras.make();
  x.link = "../target";
  x.uid = 1000;
  x.user = "me";
  x.gid = 70000;
  x.group = "staff";
  x.xattrs = {{"user.a", Bytes{1, 2}}, {"security.selinux", Bytes{}}};
  x.sparse = true;
  x.hidden = true;
  return e;
}

TEST(IndexExtrasTest, PairsFollowTheSeventeenAndRoundTrip) {
  const FileEntry plain = Sample();
  FileEntry linked = Sample();
  linked.Extras.make().link = "t";
  const Bytes one = SerializeIndex({plain}), two = SerializeIndex({linked});
  // The same 17 pairs, then "link": "t"; the map head says 18.
  ASSERT_EQ(one[1], 0xB1);
  // The map head is 0xA0 plus the number of pairs, so 18 pairs give 0xB2. The head stays one byte
  // long up to 23 pairs, which is why both slices below can skip exactly two bytes.
  EXPECT_EQ(two[1], 0xB2);
  EXPECT_EQ(Bytes(two.begin() + 2, two.end()), Cat({Bytes(one.begin() + 2, one.end()), Txt("link"), Txt("t")}));

  const std::vector<FileEntry> entries{WithExtras(), plain, linked};
  auto back = DeserializeIndex(SerializeIndex(entries));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, entries);
  EXPECT_EQ((*back)[1].Extras.get(), nullptr);  // no pairs of ours: no box
}

// In pieces: the same bytes, cut between records, no piece longer than the piece size unless one record is; the
// first failure of the sink ends the run.
TEST(IndexEncodeTest, PiecesJoinToTheWholeIndex) {
  FileEntry longPath = Sample();
  longPath.Path = std::string(300, 'p');
  const std::vector<std::vector<FileEntry>> lists{{}, {Sample()}, {WithExtras(), Sample(), longPath, Sample()}};
  for (const auto& entries : lists) {
    // A Sample record takes 282 bytes, so the first two sizes are smaller than a record and the
    // last holds any of these lists whole.
    for (size_t pieceSize : {size_t(1), size_t(200), size_t(1) << 20}) {
      SCOPED_TRACE(std::to_string(entries.size()) + " records, pieces of " + std::to_string(pieceSize));
      uint64_t longest = 1;  // the empty list's null
      for (const FileEntry& e : entries) longest = std::max(longest, SerializedRecordSize(e));
      Bytes joined;
      size_t pieces = 0;
      auto s = SerializeIndexInPieces(entries, pieceSize, [&](ByteSpan piece) -> Status {
        EXPECT_FALSE(piece.empty());
        EXPECT_LE(piece.size(), std::max(pieceSize, longest + 1));  // + the array's head in the first piece
        joined.insert(joined.end(), piece.begin(), piece.end());
        ++pieces;
        return Ok();
      });
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(joined, SerializeIndex(entries));
      // With a piece size of 1 nothing can share a piece: four records give five pieces, while the
      // null of an empty list is one piece by itself.
      if (pieceSize == 1) {
        EXPECT_EQ(pieces, entries.empty() ? 1 : entries.size() + 1);  // the array's head, then a record each
      }
    }
  }
  // The list of four records would need five calls at this piece size, so a count of one proves
  // that the run stopped at the failure. The sink's own message has to reach the caller unchanged.
  size_t calls = 0;
  auto failed = SerializeIndexInPieces(lists[2], 1, [&](ByteSpan) -> Status {
    ++calls;
    return Fail("disk full");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk full");
  EXPECT_EQ(calls, 1u);
}

TEST(IndexExtrasTest, ValuesOfAnotherTypeAreLeftOutAndFirstOccurrenceWins) {
  struct Case {
    const char* name;
    Bytes pairs;
    size_t count;
    // A default value here means that the decoded record must have no extras at all.
    EntryExtras want;
  };
  EntryExtras first;
  first.link = "one";
  EntryExtras uid;
  uid.uid = 7;
  // Unlike the 17 fixed fields, where a wrong type or range fails the whole decode, these pairs
  // are dropped and the record is still accepted. The count is the number of pairs in the map, so
  // the two links count as 2 although only the first is taken.
  const Case cases[] = {
      {"link as bytes", Cat({Txt("link"), Byt(Seq(2))}), 1, {}},
      {"uid past 32 bits", Cat({Txt("uid"), Uint(1ull << 32)}), 1, {}},
      {"sparse other than 0/1", Cat({Txt("sparse"), Uint(2)}), 1, {}},
      {"xattrs value not bytes", Cat({Txt("xattrs"), Map(1), Txt("user.a"), Txt("x")}), 1, {}},
      {"first link wins", Cat({Txt("link"), Txt("one"), Txt("link"), Txt("two")}), 2, first},
      {"tagged value looked through", Cat({Txt("uid"), Tag(1), Uint(7)}), 1, uid},
  };
  for (const Case& c : cases) {
    auto r = DeserializeIndex(OneRecord(c.count, c.pairs));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    const EntryExtras* got = (*r)[0].Extras.get();
    if (c.want == EntryExtras{}) {
      EXPECT_EQ(got, nullptr) << c.name;  // nothing taken: no extras, so the record encodes as 17 pairs again
    } else {
      ASSERT_NE(got, nullptr) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace qarc

namespace qarc {
namespace {

// An index longer than the stream decoder's window (a few MiB), and long enough to be decoded on a thread of its
// own: records cross the window's edges, one record is longer than the window, and what goes wrong after an edge
// is still told as the whole-input decoder tells it.
class IndexStreamTest : public ::testing::Test {
 protected:
  static std::vector<FileEntry> Records() {
    std::vector<FileEntry> list(30000, Sample());
    // Path lengths run from 100 to 399 while the letter cycles through the alphabet, so
    // neighbouring records differ in both and a mix-up between them shows.
    for (size_t i = 0; i < list.size(); ++i) list[i].Path = std::string(100 + i % 300, char('a' + i % 26));
    list[20000].Path = std::string(9u << 20, 'x');  // longer than the window
    return list;
  }
};

TEST_F(IndexStreamTest, RecordsAcrossTheWindowDecodeAlike) {
  const std::vector<FileEntry> list = Records();
  const Bytes encoded = SerializeIndex(list);
  // Makes sure the data is still long enough for the purpose of the test, should the records be
  // changed to smaller ones.
  ASSERT_GT(encoded.size(), size_t(16) << 20);
  // Reads of 4093 bytes end at ever different offsets within the records, while reads of 1 MiB
  // deliver hundreds of records at a time.
  for (size_t piece : {size_t(4093), size_t(1) << 20}) {
    auto streamed = Streamed(encoded, piece);
    ASSERT_TRUE(streamed.has_value()) << streamed.error().message();
    // Compared inside EXPECT_TRUE so that a mismatch does not print entries with very long paths.
    EXPECT_TRUE(*streamed == list) << piece;
  }
}

TEST_F(IndexStreamTest, ErrorsPastTheWindowKeepTheirOrder) {
  std::vector<FileEntry> list = Records();
  const Bytes encoded = SerializeIndex(list);
  // A field out of range early on, then a malformation at the end: the malformation is told, as over the whole.
  Bytes typed = encoded;
  // The key is included in the search pattern, since the three bytes of the value alone could turn
  // up elsewhere. The first match lies in the first record, as the paths are runs of a single
  // letter.
  const Bytes ninePerms = Cat({Txt("permissions"), Uint(0644)});
  auto perms = std::search(typed.begin(), typed.end(), ninePerms.begin(), ninePerms.end());
  ASSERT_NE(perms, typed.end());
  const Bytes overflow = Cat({Txt("permissions"), HeadOf(0, 70000)});  // two bytes longer
  typed.erase(perms, perms + ptrdiff_t(ninePerms.size()));
  typed.insert(typed.begin() + (perms - typed.begin()), overflow.begin(), overflow.end());
  typed[1] = encoded[1];  // the count's head is unchanged (30000 needs two bytes either way)
  Bytes malformed = typed;
  malformed.push_back(0x00);
  // The first input has only the bad field and the second also has a stray byte at its end. For
  // the second, the stream decoder has met the bad field megabytes before the malformation and
  // still has to report the latter.
  for (const Bytes* input : {&typed, &malformed}) {
    auto whole = DeserializeIndex(*input);
    ASSERT_FALSE(whole.has_value());
    ExpectStreamedAlike(*input, whole);
  }
  EXPECT_EQ(DeserializeIndex(typed).error().message(), "cbor: value 70000 overflows field permissions of type uint16");
  // Truncated inside the long record and inside the last one.
  for (size_t cut : {encoded.size() / 2, encoded.size() - 3}) {
    const Bytes truncated(encoded.begin(), encoded.begin() + ptrdiff_t(cut));
    auto streamed = Streamed(truncated, size_t(1) << 20);
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error().message(), "unexpected EOF");
  }
}

TEST_F(IndexStreamTest, AFaultOfTheReadComesBeforeTheBytesBeforeIt) {
  // Bad records first, then the read fails: the fault is what is told, as when the input is read whole first.
  Bytes bad = Cat({Arr(2), Uint(1), Map(0)});
  // Establishes that the input is refused on its own, because the integer 1 is no record;
  // otherwise the fault below would have no other error to outrank.
  auto whole = DeserializeIndex(bad);
  ASSERT_FALSE(whole.has_value());
  // The input is three bytes long, so the reads of the first two succeed and the third fails. By
  // then the bad record has already been delivered.
  auto faulted = Streamed(bad, 1, bad.size() - 1);
  ASSERT_FALSE(faulted.has_value());
  EXPECT_EQ(faulted.error().message(), "read fault");
  // And a fault among good records ends the decoding with it.
  const Bytes encoded = SerializeIndex(Records());
  // The fault comes with the first read that starts at or beyond a third of the index. Thousands
  // of good records precede it, and the result must still be the error alone.
  auto cut = Streamed(encoded, size_t(1) << 20, encoded.size() / 3);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(), "read fault");
}

}  // namespace
}  // namespace qarc
