// CheckArchive on one table of damaged containers: the state and the problem of every region, and whether a repair
// can be tried. The commands built on it (`test`, `repair`, healing `extract`) are tested in e2e/repair_test.cpp.
#include "reader/archive_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "format/container.h"
#include "reader/archive_builder.h"
#include "test_util.h"

namespace qarc {
namespace {

using craft::kModificationAt;
using craft::kReservedAt;

// The defaults describe an undamaged container, so a table row names only what its damage changes.
struct Expected {
  RegionState header = RegionState::Ok;
  std::string headerProblem = "";
  RegionState footer = RegionState::Ok;
  std::string footerProblem = "";
  RegionState dataParity = RegionState::Ok;
  RegionState metadataParity = RegionState::Ok;
  size_t damagedFiles = 0;
  bool repairable = true;
};

// One archive is made per test by running the real command; the damage is then done to copies of
// its bytes, so the original stays available for comparison.
class ArchiveCheckTest : public test::ScratchTest {
 protected:
  void SetUp() override {
    std::mt19937 rng(4);
    // Noise from a fixed seed hardly compresses and keeps the data block large enough to be hit at
    // a chosen offset, which the run of a single letter would not do by itself.
    std::string noise(40'000, ' ');
    for (char& c : noise) c = char(rng());
    test::WriteFileMakingDirs(path("in/noise.bin"), noise);
    test::WriteFileMakingDirs(path("in/text.txt"), std::string(30'000, 'q'));
    const auto made = test::RunQarc({"c", "-o", path("a.qarc"), "-fl", "10", "in"}, {.workDir = dir_});
    ASSERT_EQ(made.status, 0) << made.err;
    pristine_ = test::ReadFileText(path("a.qarc"));
    // The parsed container supplies the region offsets that the damage table aims at, so they
    // follow the archive actually written.
    auto file = fs::File::OpenRead(path("a.qarc"));
    ASSERT_TRUE(file.has_value());
    auto c = ReadContainer(*file);
    ASSERT_TRUE(c.has_value());
    container_ = *c;
  }

  // `damage` gets the whole file as a string and may change its length as well as its bytes. The
  // result overwrites d.qarc each time. If CheckArchive itself fails, the failure is recorded and
  // a default ArchiveCheck returned, so the caller can go on comparing.
  ArchiveCheck Check(const std::function<void(std::string&)>& damage) {
    std::string bytes = pristine_;
    damage(bytes);
    const std::string damaged = path("d.qarc");
    test::WriteFile(damaged, bytes);
    auto check = CheckArchive(damaged, "", dir_);
    EXPECT_TRUE(check.has_value());
    return check ? std::move(*check) : ArchiveCheck{};
  }

  std::string pristine_;
  Container container_;
};

// The baseline for the table below: the same path through Check with nothing changed must report
// no problem, so what a row finds comes from its damage.
TEST_F(ArchiveCheckTest, IntactContainer) {
  const ArchiveCheck c = Check([](std::string&) {});
  EXPECT_TRUE(c.Intact());
  EXPECT_EQ(c.header, RegionState::Ok);
  EXPECT_EQ(c.footer, RegionState::Ok);
  EXPECT_EQ(c.dataParity, RegionState::Ok);
  EXPECT_EQ(c.metadataParity, RegionState::Ok);
  EXPECT_EQ(c.index, RegionState::Ok);
  EXPECT_TRUE(c.filesChecked);
  EXPECT_EQ(c.files, 2u);
  EXPECT_EQ(c.expectedSize, pristine_.size());
}

TEST_F(ArchiveCheckTest, DamageTable) {
  const uint64_t size = pristine_.size();
  const uint64_t dataAt = container_.data.offset;
  const uint64_t metaAt = container_.footer.MetadataFECBlockOffset;
  // XOR with a nonzero mask changes the byte whatever its value was; storing a fixed byte could
  // leave it as it is. The offset is captured by value because the returned function outlives the
  // call.
  auto flip = [](uint64_t at) { return [at](std::string& b) { b[at] = char(b[at] ^ 0x5A); }; };
  struct Row {
    std::string name;
    std::function<void(std::string&)> damage;
    Expected want;
  };
  using S = RegionState;
  // The footer is the last 40 bytes of the file and ends with its magic number, so size - 1 hits
  // the magic and size - 40 + 3 a field near the footer's start. Rows that cut or extend the file
  // leave the bytes before that point alone.
  const std::vector<Row> rows = {
      {"modification time", flip(kModificationAt), {.header = S::Repairable, .headerProblem = "header checksum mismatch"}},
      {"reserved byte", flip(kReservedAt + 1),
       {.header = S::Repairable, .headerProblem = "damaged bytes outside the header checksum"}},
      {"magic", flip(0), {.header = S::Repairable, .headerProblem = "invalid header magic number"}},
      {"footer magic", flip(size - 1), {.footer = S::Repairable, .footerProblem = "footer magic number missing"}},
      {"footer field", flip(size - 40 + 3), {.footer = S::Repairable, .footerProblem = "footer checksum mismatch"}},
      {"cut off", [](std::string& b) { b.resize(b.size() - 10); },
       {.footer = S::Repairable,
        .footerProblem = "the file is cut off: " + std::to_string(size - 10) + " of " + std::to_string(size) + " bytes"}},
      {"bytes beyond the end", [](std::string& b) { b += "12345"; },
       {.footer = S::Repairable, .footerProblem = "the file has 5 byte(s) beyond its end"}},
      {"data block", flip(dataAt + 100), {.dataParity = S::Repairable, .damagedFiles = 1}},
      {"metadata parity", flip(metaAt + 2), {.metadataParity = S::Repairable}},
      {"header and its parity",
       [&](std::string& b) {
         // Breaks the header's magic and clears everything from the metadata parity up to the
         // footer, so the header has nothing left to be rebuilt from. The footer's own bytes are
         // untouched, yet it is expected as Unchecked, and the data parity as Absent.
         flip(0)(b);
         for (uint64_t at = metaAt; at < size - 40; ++at) b[at] = 0;
       },
       {.header = S::Damaged,
        .headerProblem = "invalid header magic number; the metadata parity cannot rebuild it",
        .footer = S::Unchecked,
        .dataParity = S::Absent,
        .metadataParity = S::Damaged,
        .repairable = false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ArchiveCheck c = Check(row.damage);
    EXPECT_FALSE(c.Intact());
    EXPECT_EQ(c.header, row.want.header);
    EXPECT_EQ(c.headerProblem, row.want.headerProblem);
    EXPECT_EQ(c.footer, row.want.footer);
    EXPECT_EQ(c.footerProblem, row.want.footerProblem);
    EXPECT_EQ(c.dataParity, row.want.dataParity);
    EXPECT_EQ(c.metadataParity, row.want.metadataParity);
    EXPECT_EQ(c.damagedFiles.size(), row.want.damagedFiles);
    // The obstacle is printed on a mismatch, to show why a repair was ruled out.
    EXPECT_EQ(c.Repairable(), row.want.repairable) << c.Obstacle();
    if (c.header == S::Repairable) {
      // The rebuilt header is the one written.
      ASSERT_TRUE(c.mended.has_value());
      // Compared byte for byte, so the row that damages the modification time also proves that the
      // original time came back, not a substitute.
      EXPECT_EQ(std::string(c.mended->bytes.begin(), c.mended->bytes.end()), pristine_.substr(0, HeaderSize));
      EXPECT_EQ(c.mended->timeNote, "");
    }
  }
}

}  // namespace
}  // namespace qarc
