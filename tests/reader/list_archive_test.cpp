// `qarc list`: one line per file from the index alone, in both formats.
#include "reader/list_archive.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "format/header.h"
#include "reader/archive_builder.h"
#include "test_util.h"

namespace qarc {
namespace {

using craft::ArchiveBuilder;

class ListTest : public test::ScratchTest {
 protected:
  // Two files with fixed times and a global block (stored = contents), so every figure is known.
  ArchiveBuilder twoFiles() {
    ArchiveBuilder b;
    b.global = true;
    b.AddFile("docs/readme.txt", "hello, world\n", 0644);
    b.AddFile("bin/tool", std::string(12345, 'x'), 0755);
    b.entries[0].ModificationTime = UnixTicksToNetTicks(1714564800);  // 2024-05-01 12:00:00 UTC
    b.entries[1].ModificationTime = UnixTicksToNetTicks(-1);          // 1969-12-31 23:59:59 UTC
    return b;
  }
  std::string list(const std::string& archive, ListFormat format, std::string_view password = "") {
    std::ostringstream out;
    auto s = ListArchive(archive, password, format, out);
    return s ? out.str() : "failed: " + s.error().message();
  }
};

TEST_F(ListTest, TableWithHeaderAndTotals) {
  test::WriteFile(path("a.qarc"), twoFiles().Container());
  EXPECT_EQ(list(path("a.qarc"), ListFormat::Table),
            "Mode   Size  Stored  CRC32     Modified (UTC)       Path\n"
            "0644     13      13  f4247453  2024-05-01 12:00:00  docs/readme.txt\n"
            "0755  12345   12345  90ef2540  1969-12-31 23:59:59  bin/tool\n"
            "2 file(s), 12358 bytes, 12358 stored\n");
}

TEST_F(ListTest, JsonLinesOneObjectPerFileThenTheSummary) {
  test::WriteFile(path("a.qarc"), twoFiles().Container());
  EXPECT_EQ(list(path("a.qarc"), ListFormat::JsonLines),
            "{\"path\":\"docs/readme.txt\",\"size\":13,\"stored\":13,\"crc32\":\"f4247453\",\"mode\":\"0644\","
            "\"mtime\":\"2024-05-01T12:00:00Z\",\"chunks\":1}\n"
            "{\"path\":\"bin/tool\",\"size\":12345,\"stored\":12345,\"crc32\":\"90ef2540\",\"mode\":\"0755\","
            "\"mtime\":\"1969-12-31T23:59:59Z\",\"chunks\":1}\n"
            "{\"files\":2,\"bytes\":12358,\"stored\":12358}\n");
}

// Control characters never break a line or reach the terminal raw; printable names print as they are.
TEST_F(ListTest, OddNamesStayOnOneLine) {
  ArchiveBuilder b;
  b.global = true;
  b.AddFile("a\nb\x1b[2J", "1");
  b.AddFile("caf\xc3\xa9 \"q\"", "2");
  b.AddFile("latin\xe9", "3");  // another writer's name that is not UTF-8
  b.AddFile("c1\xc2\x9b[2J", "4");  // U+009B, a C1 control (CSI on some terminals)
  test::WriteFile(path("a.qarc"), b.Container());
  const std::string table = list(path("a.qarc"), ListFormat::Table);
  EXPECT_NE(table.find("  \"a\\nb\\x1b[2J\"\n"), std::string::npos) << table;
  EXPECT_NE(table.find("  caf\xc3\xa9 \"q\"\n"), std::string::npos) << table;
  EXPECT_NE(table.find("  \"latin\\xe9\"\n"), std::string::npos) << table;
  const std::string json = list(path("a.qarc"), ListFormat::JsonLines);
  EXPECT_NE(json.find("{\"path\":\"a\\u000ab\\u001b[2J\","), std::string::npos) << json;
  EXPECT_NE(json.find("{\"path\":\"caf\xc3\xa9 \\\"q\\\"\","), std::string::npos) << json;
  // Not UTF-8: the exact bytes beside the readable text, so two such names never print alike.
  EXPECT_NE(json.find("{\"path\":\"latin\\ufffd\",\"path_bytes\":\"bGF0aW7p\","), std::string::npos) << json;
  EXPECT_EQ(json.find("\"path_bytes\":\"Y2Fm"), std::string::npos) << json;  // only where needed
  EXPECT_NE(json.find("{\"path\":\"c1\\u009b[2J\","), std::string::npos) << json;
}

// Sizes a hostile index makes add up past 2^64 are totalled exactly.
TEST_F(ListTest, TotalsDoNotWrap) {
  ArchiveBuilder b;
  b.global = true;
  b.AddFile("a", "1");
  b.AddFile("b", "2");
  for (FileEntry& e : b.entries) e.UncompressedSize = ~uint64_t(0);
  test::WriteFile(path("a.qarc"), b.Container());
  const std::string table = list(path("a.qarc"), ListFormat::Table);
  EXPECT_NE(table.find("\n2 file(s), 36893488147419103230 bytes, 2 stored\n"), std::string::npos) << table;
  const std::string json = list(path("a.qarc"), ListFormat::JsonLines);
  EXPECT_NE(json.find("{\"files\":2,\"bytes\":36893488147419103230,\"stored\":2}"), std::string::npos) << json;
}

// A split set lists from its index container alone: chunks are counted, stored bytes summed, one line per file.
TEST_F(ListTest, SplitSetNeedsNoBlockFile) {
  ArchiveBuilder b = twoFiles();
  test::WriteFile(path("s.qarc"), b.Split(5000).indexContainer);
  const std::string json = list(path("s.qarc"), ListFormat::JsonLines);
  EXPECT_NE(json.find("\"path\":\"docs/readme.txt\",\"size\":13,\"stored\":13,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"path\":\"bin/tool\",\"size\":12345,\"stored\":12345,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"chunks\":3}"), std::string::npos) << json;
  EXPECT_NE(json.find("{\"files\":2,\"bytes\":12358,\"stored\":12358}\n"), std::string::npos) << json;
}

TEST_F(ListTest, UnreadableIndexIsTheError) {
  ArchiveBuilder b = twoFiles();
  b.password = "pw";
  test::WriteFile(path("a.qarc"), b.Container());
  EXPECT_EQ(list(path("a.qarc"), ListFormat::Table, "wrong").rfind("failed: ", 0), 0u);
  EXPECT_EQ(list(path("missing.qarc"), ListFormat::Table).rfind("failed: ", 0), 0u);
}

}  // namespace
}  // namespace qarc
