#include "writer/record_list.h"

#include <gtest/gtest.h>

#include <random>

namespace qarc {
namespace {

// Records of every shape the writers make (long paths, extras, empty fields), enough of them to fill several
// compressed pieces: the list hands back the bytes SerializeIndex gives and the records themselves.
TEST(RecordListTest, HandsBackTheSerializedIndexAndTheRecords) {
  std::mt19937 rng(5);
  for (size_t count : {size_t(0), size_t(1), size_t(7000), size_t(40000)}) {
    std::vector<FileEntry> entries;
    for (size_t i = 0; i < count; ++i) {
      FileEntry& e = entries.emplace_back();
      e.Path = "project" + std::to_string(i % 31) + "/src/" + std::string(rng() % 300, 'a' + char(i % 26)) +
               std::to_string(i) + ".c";
      e.Type = "file";
      e.UncompressedSize = rng();
      e.DataOffset = uint64_t(i) << 20;
      e.Checksum = uint32_t(rng());
      Bytes uuid(16);
      for (auto& b : uuid) b = uint8_t(rng());
      e.UUID = uuid;
      if (i % 1000 == 3) e.Extras.make().link = "target" + std::to_string(i);
    }
    const RecordList list = RecordList::Of(entries);
    EXPECT_EQ(list.size(), count);
    EXPECT_EQ(list.SerializedSize(), SerializedIndexSize(entries)) << count;
    Bytes serialized;
    size_t pieces = 0;
    ASSERT_TRUE(list.Serialize([&](ByteSpan piece) -> Status {
      serialized.insert(serialized.end(), piece.begin(), piece.end());
      ++pieces;
      return Ok();
    }));
    EXPECT_EQ(serialized, SerializeIndex(entries)) << count;
    if (count == 40000) {
      EXPECT_GT(pieces, 3u);  // several pieces, each compressed while it was held
    }
    EXPECT_EQ(list.Entries(), entries) << count;
  }
}

TEST(RecordListTest, AFailureOfTheCallerStopsTheWalk) {
  std::vector<FileEntry> entries(5);
  const RecordList list = RecordList::Of(entries);
  int seen = 0;
  auto s = list.ForEach([&](const FileEntry&) -> Status { return ++seen == 2 ? Fail("enough") : Ok(); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "enough");
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace qarc
