// `qarc test`, `qarc repair` and healing `extract` on one table of damaged containers, driving the built binary.
// Every row gives, for each of the three commands, the exit status and the last line, and for `repair` whether the
// output equals the pristine container byte for byte (or that nothing was written).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/fs.h"
#include "format/container.h"
#include "format/crc32.h"
#include "format/header.h"
#include "format/recovery_table.h"
#include "protect/fec.h"
#include "protect/fec_repair.h"
#include "reader/index_reader.h"
#include "reader/test_archive.h"
#include "repair/repair_archive.h"
#include "test_util.h"

namespace qarc {
namespace {

using test::ReadFileText;
using test::RunQarc;
using test::WriteFile;

std::string RandomText(size_t n, uint32_t seed, bool compressible) {
  std::mt19937 rng(seed);
  std::string s(n, ' ');
  for (auto& c : s) c = compressible ? char('a' + rng() % 6) : char(rng());
  return s;
}

// One container as created by the binary, with where its regions and files lie.
struct Pristine {
  std::string path;
  std::string bytes;
  uint64_t dataStart = 0, dataLength = 0, parityStart = 0, parityLength = 0, indexStart = 0;
  uint64_t s = 0;  // shard size of the data parity
  std::map<std::string, std::pair<uint64_t, uint64_t>> files;  // path -> stored range within the data block
};

// The last line of a successful extraction; a healed one prints the line of Healed() just before it.
const std::string kComplete = "Extraction complete.";
// Extraction (and `list`) rebuilt the header or the index block from the metadata parity.
const std::string kRebuiltHeader = "Rebuilt the header from the metadata parity.";
const std::string kRebuiltIndex = "Rebuilt the index block from the metadata parity.";
const std::string kRebuiltBoth = "Rebuilt the header and the index block from the metadata parity.";

std::string LastLine(const std::string& text) {
  if (text.empty()) return "";
  const size_t end = text.back() == '\n' ? text.size() - 1 : text.size();
  const size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

class RepairTableTest : public test::ScratchTest {
 protected:
  void SetUp() override {
    const std::string in = path("in");
    test::WriteFileMakingDirs(in + "/big.bin", RandomText(150'000, 1, false));
    test::WriteFileMakingDirs(in + "/mid.bin", RandomText(16'000, 2, false));
    test::WriteFileMakingDirs(in + "/text.txt", RandomText(60'000, 3, true));
    test::WriteFileMakingDirs(in + "/empty", "");
  }

  Pristine Make(const std::string& name, const std::vector<std::string>& options) {
    Pristine p;
    p.path = path(name);
    std::vector<std::string> args = {"c", "-o", p.path};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("in");
    const auto made = RunQarc(args, {.workDir = dir_});
    EXPECT_EQ(made.status, 0) << made.err;
    p.bytes = ReadFileText(p.path);
    std::string password;
    for (size_t i = 0; i + 1 < options.size(); ++i)
      if (options[i] == "-p") password = options[i + 1];
    auto index = openFileIndex(p.path, password);
    EXPECT_TRUE(index.has_value());
    if (!index) return p;
    const MainHeader& h = index->header;
    p.indexStart = h.FileIndexOffset;
    p.dataStart = h.FileIndexOffset + h.FileIndexLength;
    p.dataLength = h.FECDataOffset - p.dataStart;
    p.parityStart = h.FECDataOffset;
    p.parityLength = h.FECDataLength;
    if (h.FECLevel != 0) p.s = FECGeometryFor(p.dataLength, h.FECLevel).shardSize;
    for (const FileEntry& e : index->entries) p.files[e.Path.str()] = {e.DataOffset, e.DataSize};
    return p;
  }

  // `p` as containers were written before the metadata parity covered the stored index block: its parity made
  // over the header image and the decoded index at level 10, the footer giving that parity's length.
  Pristine OlderForm(const Pristine& p, const std::string& name, const std::string& password = "") {
    Pristine old = p;
    old.path = path(name);
    auto file = fs::File::OpenRead(p.path);
    EXPECT_TRUE(file.has_value());
    auto container = ReadContainer(*file);
    EXPECT_TRUE(container.has_value());
    auto opened = openIndexBlock(*file, container->header, password, /*keepPlain=*/true);
    EXPECT_TRUE(opened.has_value());
    if (!container || !opened) return old;
    auto parity = MakeMetadataParity(container->storedHeader, opened->plain, kPlainMetadataParityLevel);
    EXPECT_TRUE(parity.has_value());
    const uint64_t at = *MetadataParityOffset(container->header);
    Footer footer = container->footer;
    footer.MetadataFECBlockLength = parity->size();
    footer.UpdateChecksum();
    const auto encoded = footer.Encode();
    old.bytes = p.bytes.substr(0, at) + std::string(parity->begin(), parity->end()) +
                std::string(encoded.begin(), encoded.end());
    WriteFile(old.path, old.bytes);
    return old;
  }

  struct Expect {
    int status;
    std::string last;  // last line of standard output (or of standard error when the run fails there)
    // extract: the line that follows "Reading archive index..." when the header or the index block was rebuilt
    std::string rebuilt = "";
  };
  struct Row {
    std::string name;
    const Pristine* container;
    std::function<void(std::string&)> damage;
    Expect test, repair;
    bool outEqualsPristine;  // repair's output equals the pristine container; false: nothing is written
    Expect extract;
    std::string password = "";
  };

  void Check(const Row& row) {
    SCOPED_TRACE(row.name);
    const Pristine& p = *row.container;
    std::string damaged = p.bytes;
    row.damage(damaged);
    const std::string archive = path(row.name + ".qarc");
    const std::string out = path(row.name + "-out.qarc");
    WriteFile(archive, damaged);
    auto fill = [&](std::string text) {
      for (size_t at; (at = text.find("%A")) != std::string::npos;) text.replace(at, 2, archive);
      for (size_t at; (at = text.find("%O")) != std::string::npos;) text.replace(at, 2, out);
      return text;
    };
    std::vector<std::string> pw;
    if (!row.password.empty()) pw = {"-p", row.password};

    auto args = [&](std::vector<std::string> head, std::vector<std::string> tail) {
      head.insert(head.end(), pw.begin(), pw.end());
      head.insert(head.end(), tail.begin(), tail.end());
      return head;
    };
    const auto tested = RunQarc(args({"test"}, {archive}));
    EXPECT_EQ(tested.status, row.test.status) << tested.out << tested.err;
    EXPECT_EQ(LastLine(tested.out), fill(row.test.last)) << tested.out;

    const auto repaired = RunQarc(args({"repair"}, {"-o", out, archive}));
    EXPECT_EQ(repaired.status, row.repair.status) << repaired.out << repaired.err;
    EXPECT_EQ(LastLine(repaired.out), fill(row.repair.last)) << repaired.out;
    EXPECT_EQ(ReadFileText(archive), damaged) << "the archive itself must never change";
    if (row.outEqualsPristine) {
      EXPECT_TRUE(ReadFileText(out) == p.bytes) << "the repaired container differs from the pristine one";
    } else {
      EXPECT_FALSE(fs::Stat(out)) << "nothing may be written";
    }
    EXPECT_EQ(test::ListTree(dir_).count(fs::Base(out)), row.outEqualsPristine ? 1u : 0u);
    if (row.outEqualsPristine && repaired.status == 0) {
      // Without room to keep the check's corrections, the repair decodes the block again in its copy: the same
      // bytes come out.
      const std::string again = path(row.name + "-again.qarc");
      std::ostringstream lines;
      auto outcome = RepairArchive(archive, again, row.password, lines, nullptr, /*correctionBudget=*/0);
      ASSERT_TRUE(outcome) << outcome.error().message();
      EXPECT_EQ(*outcome, RepairOutcome::Repaired) << lines.str();
      EXPECT_TRUE(ReadFileText(again) == p.bytes) << "the repair that decodes again differs from the pristine one";
      (void)fs::RemoveFile(again);
    }

    const std::string dest = path(row.name + "-x");
    const auto extracted = RunQarc(args({"x", "-o", dest}, {archive}));
    EXPECT_EQ(extracted.status, row.extract.status) << extracted.out << extracted.err;
    if (row.extract.rebuilt.empty()) {
      EXPECT_EQ(extracted.out.find("Rebuilt "), std::string::npos) << extracted.out;
    } else {
      EXPECT_TRUE(extracted.out.starts_with("Reading archive index...\n" + row.extract.rebuilt + "\nFound "))
          << extracted.out;
      // `list` opens the index the same way: the line heads the table, and JSON tells it in the summary.
      const auto listed = RunQarc(args({"list"}, {archive}));
      EXPECT_EQ(listed.status, 0) << listed.err;
      EXPECT_TRUE(listed.out.starts_with(row.extract.rebuilt + "\nMode ")) << listed.out;
      const auto json = RunQarc(args({"list", "--json"}, {archive}));
      EXPECT_EQ(json.status, 0) << json.err;
      const std::string summary = LastLine(json.out);
      EXPECT_EQ(summary.find("\"header_rebuilt\":true") != std::string::npos, row.extract.rebuilt != kRebuiltIndex)
          << summary;
      EXPECT_EQ(summary.find("\"index_rebuilt\":true") != std::string::npos, row.extract.rebuilt != kRebuiltHeader)
          << summary;
    }
    if (extracted.status != 0) {
      EXPECT_EQ(LastLine(extracted.err), fill(row.extract.last)) << extracted.out;
      // No row's healing restores a file and leaves another failing: a failed run tells of no repair.
      EXPECT_EQ(extracted.out.find("Repaired "), std::string::npos) << extracted.out;
    }
    if (extracted.status == 0) {
      // A healed run reports the repair just before the closing line; any other run prints no such line.
      const bool healed = row.extract.last != kComplete;
      const std::string tail = (healed ? row.extract.last + "\n" : "") + "\nExtraction complete.\n";
      EXPECT_TRUE(extracted.out.ends_with(tail)) << extracted.out;
      if (!healed) {
        EXPECT_EQ(extracted.out.find("Repaired "), std::string::npos) << extracted.out;
      }
      EXPECT_EQ(ReadFileText(dest + "/in/big.bin"), ReadFileText(path("in/big.bin")));
      EXPECT_EQ(ReadFileText(dest + "/in/mid.bin"), ReadFileText(path("in/mid.bin")));
    }
  }

  // XORs a varying non-zero value into [from, from + n) of the file.
  static std::function<void(std::string&)> Burst(uint64_t from, uint64_t n, uint32_t seed = 7) {
    return [from, n, seed](std::string& b) {
      std::mt19937 rng(seed);
      for (uint64_t o = from; o < from + n; ++o) b[o] = char(uint8_t(b[o]) ^ uint8_t(1 + rng() % 255));
    };
  }
};

// Sets header bytes [at, at + n) to `value` (little-endian) and the header checksum to match.
std::function<void(std::string&)> HeaderField(size_t at, size_t n, uint64_t value) {
  return [at, n, value](std::string& b) {
    for (size_t i = 0; i < n; ++i) b[at + i] = char(uint8_t(value >> (8 * i)));
    const uint32_t crc = Crc32Compute(AsBytes(std::string_view(b).substr(0, HeaderChecksumOffset)));
    for (size_t i = 0; i < 4; ++i) b[HeaderChecksumOffset + i] = char(uint8_t(crc >> (8 * i)));
  };
}

constexpr const char* kRepairable = "Damage found: repairable from parity. Run: qarc repair -o OUT %A";
constexpr const char* kRepairableSealed = "Damage found: repairable from parity. Run: qarc repair -p PASSWORD -o OUT %A";
constexpr const char* kWritten = "Repaired archive written: %O";

// Both damages, one after the other.
std::function<void(std::string&)> Both(std::function<void(std::string&)> a, std::function<void(std::string&)> b) {
  return [a, b](std::string& bytes) {
    a(bytes);
    b(bytes);
  };
}

std::string Healed(uint64_t bytes) {
  return "Repaired " + std::to_string(bytes) + " damaged byte(s) of the data block from parity.";
}

TEST_F(RepairTableTest, DamageCases) {
  const Pristine l10 = Make("l10.qarc", {"-fl", "10"});
  const Pristine l1 = Make("l1.qarc", {"-fl", "1"});
  const Pristine l50 = Make("l50.qarc", {"-fl", "50"});
  const Pristine sealed = Make("sealed.qarc", {"-fl", "10", "-p", "pw"});
  const Pristine global = Make("global.qarc", {"-fl", "10", "-gc"});
  const Pristine none = Make("none.qarc", {});
  const Pristine old10 = OlderForm(l10, "old10.qarc");
  const Pristine oldSealed = OlderForm(sealed, "old-sealed.qarc", "pw");
  // The shard size of a container's metadata parity (level 20 beside data at level 10: 205 data shards); the
  // parity corrects 25 damaged shards per column unlocated.
  auto metaShard = [](const Pristine& p) { return (HeaderSize + p.dataStart - p.indexStart + 204) / 205; };
  const std::string sealedWhy =
      "failed to decrypt index: decryption failed: the password may be incorrect or the data corrupted";
  const std::string sealedIndexFails = "An unexpected error occurred during extraction: " + sealedWhy;
  for (const Pristine* p : {&l10, &sealed}) ASSERT_LT(3 + 24 * metaShard(*p), p->dataStart - p->indexStart);
  const uint64_t s = l10.s;
  const auto [bigAt, bigSize] = l10.files.at("in/big.bin");
  const auto [midAt, midSize] = l10.files.at("in/mid.bin");
  // mid.bin lies in more shards per column than the parity corrects unlocated, and fewer than it fills located.
  ASSERT_GT(midSize, 13 * s);
  ASSERT_LE(midSize, 25 * s);
  ASSERT_GT(bigSize, 40 * s);
  const uint64_t data = l10.dataStart;
  const std::string beyond10 = " column(s) hold more damage than level 10 corrects (12 damaged shards per column, 25 "
                               "when located).";
  const std::string notRepairedData = "Not repairable: the data block is damaged beyond its parity: " +
                                      std::to_string(s) + beyond10;
  const std::string oneFailed = "Error: 1 of 4 file(s) could not be extracted.";
  // An index block damaged in more shards per column than the metadata parity corrects.
  auto beyondIndexParity = [](const std::string& why) {
    return "the index block is damaged (" + why + "); the metadata parity cannot rebuild it: 4 column(s) hold more "
           "damage than level 20 corrects (25 damaged shards per column, 50 when located).";
  };
  const std::string noParityHeader =
      "the header is damaged (header checksum mismatch; the metadata parity cannot rebuild it).";
  const std::string indexDamaged =
      "the index block is damaged (failed to decompress index: CRC check failed); the metadata parity protects the "
      "uncompressed index, not the stored block.";

  // Twenty whole shards of big.bin damaged in columns 0..99 (beyond any window), and one byte of it in column 500,
  // which the parity corrects: the healed copy still fails big.bin.
  ASSERT_GT(s, 600u);
  const uint64_t firstRow = (bigAt + s - 1) / s + 1;
  auto beyondAndOne = [&](std::string& b) {
    std::mt19937 rng(11);
    for (uint64_t r = 0; r < 20; ++r)
      for (uint64_t c = 0; c < 100; ++c) b[data + (firstRow + r) * s + c] ^= char(uint8_t(1 + rng() % 255));
    b[data + firstRow * s + 500] ^= 0x40;
  };
  // Parity made for the data with one byte of big.bin changed: the data is intact and every file checks out, but the
  // pass would change that byte. The parity is what disagrees, and is made again.
  auto parityOfOtherData = [&](std::string& b) {
    std::string other = b.substr(data, l10.dataLength);
    other[bigAt + 7] ^= 0x10;
    auto parity = CreateFEC(AsBytes(other), 10);
    ASSERT_TRUE(parity && parity->size() == l10.parityLength);
    std::copy(parity->begin(), parity->end(), b.begin() + ptrdiff_t(l10.parityStart));
  };
  // Sixteen whole shards of a global block zeroed, as a failed run of sectors reads back: beyond the twelve per
  // column unlocated decoding corrects, within the twenty-five it corrects when the zeros are taken as erasures
  // (the files of a global block locate nothing: they lie in its plain stream).
  const uint64_t globalData = global.dataStart + 2 * global.s, zeroed = 16 * global.s;
  ASSERT_GT(global.dataLength, 20 * global.s);
  uint64_t zeroedChanged = 0;
  for (uint64_t o = 0; o < zeroed; ++o) zeroedChanged += global.bytes[globalData + o] != 0;
  auto zeroRun = [&](std::string& b) {
    std::fill(b.begin() + ptrdiff_t(globalData), b.begin() + ptrdiff_t(globalData + zeroed), '\0');
  };
  const Row rows[] = {
      {"zeroed-run", &global, zeroRun, {1, kRepairable}, {0, kWritten}, true, {0, Healed(zeroedChanged)}},
      {"healed-still-fails", &l10, beyondAndOne, {1, "Damage found: not repairable: the data block is damaged "
       "beyond its parity: 100" + beyond10}, {1, "Not repairable: the data block is damaged beyond its parity: 100" +
       beyond10}, false, {1, oneFailed}},
      // The metadata parity knows the level: the header is rebuilt from it.
      {"fec-level-255", &l10, HeaderField(260, 1, 255), {1, kRepairable}, {0, kWritten}, true, {0, kComplete}},
      {"parity-disagrees", &l10, parityOfOtherData, {1, kRepairable}, {0, kWritten}, true, {0, kComplete}},
      {"no-parity-length", &none, HeaderField(269, 8, uint64_t(1) << 40), {1, "Damage found: not repairable: the "
       "header is damaged (FECDataLength is 1099511627776 without parity; there is no metadata parity to rebuild "
       "it)."}, {1, "Not repairable: the header is damaged (FECDataLength is 1099511627776 without parity; there is "
       "no metadata parity to rebuild it)."}, false, {0, kComplete}},
      {"intact", &l10, [](std::string&) {}, {0, "Everything is OK: 4 file(s) checked."},
       {0, "Nothing to repair: %A is intact."}, false, {0, kComplete}},
      {"one-byte", &l10, Burst(data + bigAt + 5, 1), {1, kRepairable}, {0, kWritten}, true, {0, Healed(1)}},
      {"burst-12s", &l10, Burst(data + bigAt + 100, 12 * s), {1, kRepairable}, {0, kWritten}, true,
       {0, Healed(12 * s)}},
      // Beyond twelve shards per column, and beyond what a window of the failing file's range can hold.
      {"burst-20s", &l10, Burst(data + bigAt + 100, 20 * s), {1, "Damage found: not repairable: the data block is "
       "damaged beyond its parity: " + std::to_string(s) + beyond10}, {1, notRepairedData}, false, {1, oneFailed}},
      // The whole of mid.bin: located by its failing checksum, corrected as erasures.
      {"located-file", &l10, Burst(data + midAt, midSize), {1, kRepairable}, {0, kWritten}, true,
       {0, Healed(midSize)}},
      {"data-parity", &l10, Burst(l10.parityStart, l10.parityLength), {1, kRepairable}, {0, kWritten}, true,
       {0, kComplete}},
      // mid.bin fails, and six parity shards are damaged in every column: its range as erasures leaves no room for
      // them, and a pattern inside the range can still match the syndromes. Seven damaged shards per column are
      // corrected without the erasures.
      {"located-file-and-parity", &l10, Both(Burst(data + midAt + 100, s), Burst(l10.parityStart, 6 * s)),
       {1, kRepairable}, {0, kWritten}, true, {0, Healed(s)}},
      // The header fails its checksum: extraction finds the index where the footer places it and the header in the
      // metadata parity.
      {"index-length", &l10, Burst(116, 1), {1, kRepairable}, {0, kWritten}, true, {0, kComplete, kRebuiltHeader}},
      {"modification-time", &l10, Burst(33, 1), {1, kRepairable}, {0, kWritten}, true,
       {0, kComplete, kRebuiltHeader}},
      {"footer", &l10, Burst(l10.bytes.size() - 12, 4), {1, kRepairable}, {0, kWritten}, true, {0, kComplete}},
      {"cut-tail", &l10, [](std::string& b) { b.resize(b.size() - 200); }, {1, kRepairable}, {0, kWritten}, true,
       {0, kComplete}},
      // The metadata parity covers the index block as stored: a damaged block is rebuilt byte for byte, sealed or
      // not, by a repair and in memory by extraction.
      // One byte of the index frame's checksum: the same decoder fault whatever the index holds (its UUIDs and
      // times differ per run).
      {"index-block", &l10, Burst(l10.dataStart - 1, 1), {1, kRepairable}, {0, kWritten}, true,
       {0, kComplete, kRebuiltIndex}},
      {"index-burst", &l10, Burst(l10.indexStart + 3, 24 * metaShard(l10)), {1, kRepairable}, {0, kWritten}, true,
       {0, kComplete, kRebuiltIndex}},
      {"sealed-index-burst", &sealed, Burst(sealed.indexStart + 3, 24 * metaShard(sealed)),
       {1, kRepairableSealed}, {0, kWritten}, true, {0, kComplete, kRebuiltIndex}, "pw"},
      // The index block rebuilt, then the data block healed from its parity: both lines.
      {"index-and-data", &l10, Both(Burst(l10.indexStart + 3, 24 * metaShard(l10)), Burst(data + bigAt + 5, 1)),
       {1, kRepairable}, {0, kWritten}, true, {0, Healed(1), kRebuiltIndex}},
      {"sealed-index-and-data", &sealed, Both(Burst(sealed.indexStart + 3, 24 * metaShard(sealed)),
       Burst(sealed.dataStart + 100, 3 * sealed.s)), {1, kRepairableSealed}, {0, kWritten}, true,
       {0, Healed(3 * sealed.s), kRebuiltIndex}, "pw"},
      {"header-and-index", &l10, Both(Burst(40, 2), Burst(l10.indexStart + 3, 4 * metaShard(l10))), {1, kRepairable},
       {0, kWritten}, true, {0, kComplete, kRebuiltBoth}},
      // Beyond what the parity corrects: extraction fails as it would without it.
      {"index-beyond-parity", &l10, Burst(l10.indexStart + 3, 30 * metaShard(l10)),
       {1, "Damage found: not repairable: " + beyondIndexParity("failed to decompress index: invalid input: magic "
       "number mismatch")}, {1, "Not repairable: " + beyondIndexParity("failed to decompress index: invalid input: "
       "magic number mismatch")}, false, {1, "An unexpected error occurred during extraction: failed to decompress "
       "index: invalid input: magic number mismatch"}},
      {"sealed-index-beyond-parity", &sealed, Burst(sealed.indexStart + 3, 30 * metaShard(sealed)),
       {1, "Damage found: not repairable: " + beyondIndexParity(sealedWhy)},
       {1, "Not repairable: " + beyondIndexParity(sealedWhy)}, false, {1, sealedIndexFails}, "pw"},
      // Header and footer together: the index's place comes from the footer, the parity's from the header.
      {"header-and-footer", &l10, Both(Burst(100, 30), Burst(l10.bytes.size() - 24, 12)), {1, kRepairable},
       {0, kWritten}, true, {0, kComplete, kRebuiltHeader}},
      {"sealed-header-and-footer", &sealed, Both(Burst(100, 30), Burst(sealed.bytes.size() - 24, 12)),
       {1, kRepairableSealed}, {0, kWritten}, true, {0, kComplete, kRebuiltHeader}, "pw"},
      // Without parity a damaged header stays what it is: the index length that points past the end.
      {"no-parity-header", &none, Burst(116, 8), {1, "Damage found: not repairable: " + noParityHeader},
       {1, "Not repairable: " + noParityHeader}, false,
       {1, "An unexpected error occurred during extraction: failed to read index block: unexpected EOF"}},
      // Containers written before keep their form: tested and repaired over the decoded index, at level 10.
      {"older-intact", &old10, [](std::string&) {}, {0, "Everything is OK: 4 file(s) checked."},
       {0, "Nothing to repair: %A is intact."}, false, {0, kComplete}},
      // The index frame's checksum: the same fault whatever the index holds (its UUIDs and times differ per run).
      {"older-index-block", &old10, Burst(old10.dataStart - 1, 1), {1, std::string("Damage found: not repairable: ") +
       indexDamaged}, {1, std::string("Not repairable: ") + indexDamaged}, false,
       {1, "An unexpected error occurred during extraction: failed to decompress index: CRC check failed"}},
      // Found where the footer places it, the index opens, and the older parity rebuilds the header.
      {"older-header", &old10, Burst(116, 1), {1, kRepairable}, {0, kWritten}, true, {0, kComplete, kRebuiltHeader}},
      {"older-metadata-parity", &old10, Burst(old10.parityStart + old10.parityLength + 5, 40), {1, kRepairable},
       {0, kWritten}, true, {0, kComplete}},
      {"older-footer", &old10, Burst(old10.bytes.size() - 12, 4), {1, kRepairable}, {0, kWritten}, true,
       {0, kComplete}},
      {"older-sealed-header", &oldSealed, Burst(40, 2), {1, kRepairableSealed}, {0, kWritten}, true,
       {0, kComplete, kRebuiltHeader}, "pw"},
      {"level-1", &l1, Burst(l1.dataStart + 3, 1), {1, kRepairable}, {0, kWritten}, true, {0, Healed(1)}},
      {"level-50", &l50, Burst(l50.dataStart + 10, 63 * l50.s), {1, kRepairable}, {0, kWritten}, true,
       {0, Healed(63 * l50.s)}},
      // Global compression locates nothing: thirteen shards per column stay beyond the parity.
      {"global-13s", &global, Burst(global.dataStart + 50, 13 * global.s), {1, "Damage found: not repairable: the "
       "data block is damaged beyond its parity: " + std::to_string(global.s) + beyond10},
       {1, "Not repairable: the data block is damaged beyond its parity: " + std::to_string(global.s) + beyond10},
       false, {1, "Error: 3 of 4 file(s) could not be extracted."}},
      {"sealed", &sealed, Burst(sealed.dataStart + 100, 3 * sealed.s),
       {1, "Damage found: repairable from parity. Run: qarc repair -p PASSWORD -o OUT %A"}, {0, kWritten}, true,
       {0, Healed(3 * sealed.s)}, "pw"},
  };
  for (const Row& row : rows) Check(row);
}

// A file healed from the parity gets its stored time like every other file, and with --no-times keeps the time of
// writing like every other file.
TEST_F(RepairTableTest, HealedFilesFollowNoTimes) {
  for (const char* name : {"in/big.bin", "in/text.txt"}) {  // written again, to be given an old time
    const std::string bytes = ReadFileText(path(name));
    ASSERT_TRUE(fs::RemoveFile(path(name)));
    auto f = fs::File::CreateNew(path(name), 0644);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->WriteAll(AsBytes(bytes)));
    ASSERT_TRUE(f->SetModificationTime(1000000000));
  }
  const Pristine p = Make("t.qarc", {"-fl", "10"});
  std::string damaged = p.bytes;
  damaged[p.dataStart + p.files.at("in/big.bin").first + 5] ^= 0x20;
  const std::string archive = path("d.qarc");
  WriteFile(archive, damaged);
  for (bool times : {true, false}) {
    SCOPED_TRACE(times);
    const std::string dest = path(times ? "with" : "without");
    std::vector<std::string> args = {"x", "-o", dest};
    if (!times) args.push_back("--no-times");
    args.push_back(archive);
    const auto x = RunQarc(args);
    ASSERT_EQ(x.status, 0) << x.out << x.err;
    ASSERT_NE(x.out.find(Healed(1)), std::string::npos) << x.out;
    for (const char* name : {"in/big.bin", "in/text.txt"}) {  // healed, and restored at the first try
      SCOPED_TRACE(name);
      const int64_t mtime = fs::Stat(dest + "/" + name)->mtimeSec;
      if (times) EXPECT_EQ(mtime, 1000000000);
      else EXPECT_GT(mtime, 1000000000 + 86400);
    }
  }
}

const std::string kNotVerified = "Not verified: the files need the password and no parity vouches for every byte; no "
                                 "damage found in what was checked.";

// Without the password a sealed container is tested as far as its structure and parities go (the metadata parity
// covers the sealed index block, which it checks without the password); a repair, which is verified by opening the
// files, is refused.
TEST_F(RepairTableTest, SealedWithoutPassword) {
  const Pristine sealed = Make("sealed.qarc", {"-fl", "10", "-p", "pw"});
  const std::string intact = path("intact.qarc");
  WriteFile(intact, sealed.bytes);
  const auto tested = RunQarc({"test", intact});
  EXPECT_EQ(tested.status, 0);
  EXPECT_EQ(tested.out, "Testing archive: " + intact +
                            "\nHeader: OK\nFooter: OK\nData parity: OK\nIndex: not checked (sealed; no password "
                            "given)\nMetadata parity: OK\nFiles: not checked "
                            "(sealed; no password given)\nEverything checked is OK; the index and the files need the "
                            "password.\n");

  std::string damaged = sealed.bytes;
  damaged[sealed.dataStart + 40] ^= 0x10;
  const std::string archive = path("damaged.qarc");
  WriteFile(archive, damaged);
  const auto t = RunQarc({"test", archive});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(LastLine(t.out), "Damage found: repairable from parity. Run: qarc repair -p PASSWORD -o OUT " + archive);
  const auto r = RunQarc({"repair", "-o", path("out.qarc"), archive});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Repairing archive: " + archive +
                       "\nNot repairable without the password: a repair of a sealed archive is verified by opening "
                       "its files.\n");
  EXPECT_FALSE(fs::Stat(path("out.qarc")));

  // A damaged index block is found and its repair promised without the password.
  std::string index = sealed.bytes;
  index[sealed.indexStart + 30] ^= 0x04;
  WriteFile(archive, index);
  const auto ti = RunQarc({"test", archive});
  EXPECT_EQ(ti.status, 1);
  EXPECT_NE(ti.out.find("\nIndex: damaged: 1 byte(s) rebuilt from the metadata parity, repairable\nMetadata parity: "
                        "OK\n"), std::string::npos) << ti.out;
  EXPECT_EQ(LastLine(ti.out), "Damage found: repairable from parity. Run: qarc repair -p PASSWORD -o OUT " + archive);

  // A container written before, whose metadata parity covers the decoded index, can't have it checked without the
  // password, and is not taken for a damaged one.
  // Nothing then vouches for its index block: not verified, status 1.
  const Pristine old = OlderForm(sealed, "old.qarc", "pw");
  const auto to = RunQarc({"test", old.path});
  EXPECT_EQ(to.status, 1) << to.out;
  EXPECT_NE(to.out.find("\nMetadata parity: not checked (sealed; no password given)\n"), std::string::npos) << to.out;
  EXPECT_EQ(LastLine(to.out), kNotVerified);
}

// Status 0 means verified: a sealed archive whose files can't be checked without the password, and that has no
// parity to vouch for its bytes, is not called intact — also when a byte in the middle is flipped.
TEST_F(RepairTableTest, SealedWithoutParityOrPasswordIsNotVerified) {
  const Pristine sealed = Make("sealed.qarc", {"-p", "pw"});
  std::string damaged = sealed.bytes;
  damaged[sealed.dataStart + 40] ^= 0x10;
  const std::string flipped = path("flipped.qarc");
  WriteFile(flipped, damaged);
  for (const std::string& archive : {sealed.path, flipped}) {
    const auto t = RunQarc({"test", archive});
    EXPECT_EQ(t.status, 1) << t.out;
    EXPECT_EQ(LastLine(t.out), kNotVerified);
    const auto j = RunQarc({"test", "--json", archive});
    EXPECT_EQ(j.status, 1);
    EXPECT_NE(j.out.find("\"result\":\"unverified\""), std::string::npos) << j.out;
  }
  // With the password every file is checked: verified, or the damage named.
  EXPECT_EQ(RunQarc({"test", "-p", "pw", sealed.path}).status, 0);
  EXPECT_EQ(RunQarc({"test", "-p", "pw", flipped}).status, 1);

  // A sealed split set: its recovery files vouch for every file of the set; without them nothing does.
  const std::string bare = path("bare.qarc"), covered = path("covered.qarc");
  ASSERT_EQ(RunQarc({"c", "-q", "-o", bare, "--split", "1MB", "-p", "pw", "in"}, {.workDir = dir_}).status, 0);
  ASSERT_EQ(RunQarc({"c", "-q", "-o", covered, "--split", "1MB", "-fl", "10", "-p", "pw", "in"}, {.workDir = dir_})
                .status, 0);
  const auto b = RunQarc({"test", bare});
  EXPECT_EQ(b.status, 1) << b.out;
  EXPECT_EQ(LastLine(b.out), kNotVerified);
  const auto c = RunQarc({"test", covered});
  EXPECT_EQ(c.status, 0) << c.out;
}

// A record that could not be checked says so, without an empty reason.
TEST_F(RepairTableTest, AnUncheckedFooterHasNoEmptyReason) {
  const Pristine made = Make("plain.qarc", {});
  std::string bytes = made.bytes;
  std::fill(bytes.begin(), bytes.begin() + 300, '\0');
  WriteFile(path("zeroed.qarc"), bytes);
  const auto t = RunQarc({"test", path("zeroed.qarc")});
  EXPECT_EQ(t.status, 1);
  EXPECT_NE(t.out.find("\nFooter: not checked\n"), std::string::npos) << t.out;
  EXPECT_EQ(t.out.find("()"), std::string::npos) << t.out;
}

// A container cut short (its footer, its tail, or 40 % of it gone) still gives back every file whose stored bytes
// are all there; the others fail and the status is 1.
TEST_F(RepairTableTest, ACutContainerGivesBackEveryWholeFile) {
  const Pristine made = Make("cut.qarc", {});
  for (uint64_t keep : {uint64_t(made.bytes.size() - 41), uint64_t(made.bytes.size() * 6 / 10)}) {
    SCOPED_TRACE(keep);
    const std::string archive = path("cut-" + std::to_string(keep) + ".qarc");
    WriteFile(archive, made.bytes.substr(0, keep));
    const std::string dest = path("x-" + std::to_string(keep));
    const auto x = RunQarc({"extract", "-o", dest, archive});
    size_t whole = 0;
    for (const auto& [file, range] : made.files) {
      const bool present = range.second == 0 || made.dataStart + range.first + range.second <= keep;
      whole += present;
      if (present) EXPECT_EQ(ReadFileText(dest + "/" + file), ReadFileText(path(file))) << file;
      else EXPECT_FALSE(fs::Stat(dest + "/" + file)) << file;
    }
    if (keep + 41 == made.bytes.size()) {
      EXPECT_EQ(whole, made.files.size() - 1);  // all but the last stored
    }
    EXPECT_EQ(x.status, whole == made.files.size() ? 0 : 1) << x.out << x.err;
  }
}

// A data-block file of a split set given in place of its index container is named as what it is, for every
// command that reads an archive.
TEST_F(RepairTableTest, ADataBlockGivenForTheSet) {
  const std::string set = path("set.qarc");
  ASSERT_EQ(RunQarc({"create", "-q", "-o", set, "--split", "1MB", "-p", "pw", path("in")}).status, 0);
  for (const char* command : {"test", "list", "extract", "repair"}) {
    std::vector<std::string> args = {command};
    if (std::string(command) == "extract") args.insert(args.end(), {"-o", path("x")});
    if (std::string(command) == "repair") args.insert(args.end(), {"-o", path("r.qarc")});
    args.push_back(set + "0");
    const auto o = RunQarc(args);
    EXPECT_EQ(o.status, 1) << command;
    EXPECT_EQ(o.err, "Error: " + set + "0 is data block 0 of the split set " + set +
                         "; give its index container: qarc " + command + " " + set + "\n");
  }
}

// A wrong password reads as damage of the index the seal opens (its tag does not verify), never as a fault of the
// run: the region lines are printed and the verdict names the index.
TEST_F(RepairTableTest, WrongPassword) {
  const Pristine sealed = Make("sealed.qarc", {"-fl", "10", "-p", "pw"});
  const std::string why = "failed to decrypt index: decryption failed: the password may be incorrect or the data "
                          "corrupted";
  const auto tested = RunQarc({"test", "-p", "wrong", sealed.path});
  EXPECT_EQ(tested.status, 1);
  EXPECT_EQ(tested.err, "");
  EXPECT_EQ(tested.out, "Testing archive: " + sealed.path +
                            "\nHeader: OK\nFooter: OK\nData parity: OK\nIndex: damaged (" + why +
                            ")\nMetadata parity: OK\nFiles: not checked\nDamage found: not repairable: the index "
                            "block does not open (" + why + "); the metadata parity finds it as it was written.\n");
  // Extraction consults the metadata parity, which finds nothing to rebuild: the error is the seal's.
  const auto extracted = RunQarc({"x", "-p", "wrong", "-o", path("x"), sealed.path});
  EXPECT_EQ(extracted.status, 1);
  EXPECT_EQ(extracted.out, "Reading archive index...\n");
  EXPECT_EQ(extracted.err, "\nAn unexpected error occurred during extraction: " + why + "\n");
}

// The whole text of a test run and of a repair, and one JSON run.
TEST_F(RepairTableTest, OutputLines) {
  const Pristine p = Make("a.qarc", {"-fl", "10"});
  std::string damaged = p.bytes;
  damaged[p.dataStart + p.files.at("in/text.txt").first + 3] ^= 0x01;
  damaged[40] ^= 0x01;  // EditVersion: the header checksum fails
  const std::string archive = path("d.qarc"), out = path("fixed.qarc");
  WriteFile(archive, damaged);
  const auto t = RunQarc({"test", archive});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "Testing archive: " + archive +
                       "\nHeader: damaged (header checksum mismatch), repairable\nFooter: OK\nData parity: 1 damaged "
                       "shard(s) in 1 column(s), repairable\nIndex: OK (4 entries)\nMetadata parity: OK\nFiles: 4 "
                       "checked, 1 damaged\nDAMAGED in/text.txt: invalid input: magic number mismatch\nDamage found: repairable from parity. Run: "
                       "qarc repair -o OUT " + archive + "\n");
  const auto r = RunQarc({"r", "-o", out, archive});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Repairing archive: " + archive +
                       "\nHeader: rebuilt from the metadata parity.\nData block: corrected 1 byte(s) in 1 column(s)."
                       "\nVerifying repaired archive...\nRepaired archive written: " + out + "\n");
  EXPECT_TRUE(ReadFileText(out) == p.bytes);

  const auto j = RunQarc({"t", "--json", out});
  EXPECT_EQ(j.status, 0);
  EXPECT_EQ(j.out,
            "{\"path\":\"in/big.bin\",\"status\":\"ok\"}\n{\"path\":\"in/empty\",\"status\":\"ok\"}\n"
            "{\"path\":\"in/mid.bin\",\"status\":\"ok\"}\n{\"path\":\"in/text.txt\",\"status\":\"ok\"}\n"
            "{\"archive\":\"" + out + "\",\"header\":\"ok\",\"footer\":\"ok\",\"data_parity\":\"ok\",\"index\":\"ok\","
            "\"metadata_parity\":\"ok\",\"files_checked\":true,\"files\":4,\"damaged\":0,\"missing_blocks\":0,"
            "\"result\":\"ok\"}\n");
}

// Many files, of sizes that take every road of the check (in memory, decoded in steps, stored bytes streamed),
// several of them damaged: the text and the JSON report every file in index order however the files' checks
// overlap, and the repair restores the pristine container, with the data block sealed or not.
TEST_F(RepairTableTest, ManyFilesReportedInIndexOrder) {
  for (int i = 0; i < 60; ++i) {
    const size_t size = i % 20 == 7 ? 6'000'000 : size_t(2'000 + 3'000 * (i % 9));
    test::WriteFileMakingDirs(path("in/many/f" + std::to_string(100 + i)), RandomText(size, 100 + i, i % 3 != 0));
  }
  test::WriteFileMakingDirs(path("in/many/g-stored"), RandomText(5'000'000, 99, false));
  for (const std::string password : {"", "pw"}) {
    SCOPED_TRACE(password.empty() ? "unsealed" : "sealed");
    std::vector<std::string> options = {"-fl", "20"};
    std::vector<std::string> pw;
    if (!password.empty()) pw = {"-p", password};
    options.insert(options.end(), pw.begin(), pw.end());
    const Pristine p = Make(password.empty() ? "many.qarc" : "many-sealed.qarc", options);
    auto index = openFileIndex(p.path, password);
    ASSERT_TRUE(index.has_value());
    std::vector<std::string> order;
    for (const FileEntry& e : index->entries) order.push_back(e.Path.str());

    // One byte of each of these files, ahead of and behind the large ones.
    const std::vector<std::string> hit = {"in/many/f101", "in/many/f109", "in/many/f126", "in/many/f145",
                                          "in/many/f158", "in/many/g-stored"};
    std::string damaged = p.bytes;
    for (const std::string& name : hit) {
      const auto [at, size] = p.files.at(name);
      damaged[p.dataStart + at + size / 2] ^= 0x20;
    }
    const std::string archive = path("many-damaged.qarc"), out = path("many-fixed.qarc");
    WriteFile(archive, damaged);

    const auto text = RunQarc([&] {
      std::vector<std::string> a = {"test"};
      a.insert(a.end(), pw.begin(), pw.end());
      a.push_back(archive);
      return a;
    }());
    const auto json = RunQarc([&] {
      std::vector<std::string> a = {"test", "--json"};
      a.insert(a.end(), pw.begin(), pw.end());
      a.push_back(archive);
      return a;
    }());
    EXPECT_EQ(text.status, 1) << text.out;
    EXPECT_EQ(json.status, 1) << json.out;
    // Unsealed, the damaged files alone fail; sealed, the block's tag fails every file that has stored bytes.
    std::vector<std::string> expectDamaged, seenDamaged, seenJson;
    for (const std::string& f : order)
      if (password.empty() ? std::count(hit.begin(), hit.end(), f) > 0 : p.files.at(f).second > 0)
        expectDamaged.push_back(f);
    std::vector<std::string> jsonDamaged;
    const std::string head = "{\"path\":\"";
    for (size_t at = 0, end; (end = json.out.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = json.out.substr(at, end - at);
      if (!line.starts_with(head)) continue;
      const std::string name = line.substr(head.size(), line.find('"', head.size()) - head.size());
      seenJson.push_back(name);
      if (line.find(",\"status\":\"damaged\"") != std::string::npos) jsonDamaged.push_back(name);
    }
    for (size_t at = 0; (at = text.out.find("\nDAMAGED ", at)) != std::string::npos;) {
      at += 9;
      seenDamaged.push_back(text.out.substr(at, text.out.find(": ", at) - at));
    }
    EXPECT_EQ(seenJson, order) << json.out;
    EXPECT_EQ(jsonDamaged, expectDamaged) << json.out;
    EXPECT_EQ(seenDamaged, expectDamaged) << text.out;
    EXPECT_NE(text.out.find("Files: " + std::to_string(order.size()) + " checked, " +
                            std::to_string(expectDamaged.size()) + " damaged\n"),
              std::string::npos)
        << text.out;

    std::vector<std::string> repairArgs = {"repair"};
    repairArgs.insert(repairArgs.end(), pw.begin(), pw.end());
    repairArgs.insert(repairArgs.end(), {"-o", out, archive});
    const auto repaired = RunQarc(repairArgs);
    EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
    EXPECT_TRUE(ReadFileText(out) == p.bytes) << "the repaired container differs from the pristine one";
    ASSERT_TRUE(fs::RemoveFile(out));
  }
}

// A split set: the data blocks carry no parity; a missing block is named once.
// Healing tries again the files that failed on damage only: a file that the destination refuses (a directory stands
// at its path) starts no pass of the parity, though the data block has damage elsewhere; with the damaged file
// selected too, the parity restores that one and the refused file keeps its error.
TEST_F(RepairTableTest, HealingLeavesTheDestinationsFaultsAlone) {
  const Pristine p = Make("l10.qarc", {"-fl", "10"});
  std::string damaged = p.bytes;
  Burst(p.dataStart + p.files.at("in/mid.bin").first, 100)(damaged);
  const std::string archive = path("damaged.qarc");
  WriteFile(archive, damaged);
  struct Case {
    std::vector<std::string> select;
    std::string refused;  // the ERROR line of the refused file
    bool healed;
  };
  const std::string dest = path("x");
  ASSERT_TRUE(fs::MakeDirs(dest + "/in/big.bin/inside", 0755));
  for (const Case& c : std::vector<Case>{{{"in/big.bin"}, "ERROR extracting in/big.bin: ", false},
                                         {{"in/big.bin", "in/mid.bin"}, "ERROR extracting in/big.bin: ", true}}) {
    SCOPED_TRACE(c.select.size());
    std::vector<std::string> args = {"x", "-o", dest, archive};
    args.insert(args.end(), c.select.begin(), c.select.end());
    const auto extracted = RunQarc(args);
    EXPECT_EQ(extracted.status, 1) << extracted.out << extracted.err;
    EXPECT_NE(extracted.out.find(c.refused), std::string::npos) << extracted.out;
    EXPECT_EQ(extracted.out.find("ERROR extracting in/mid.bin"), std::string::npos) << extracted.out;
    EXPECT_EQ(extracted.out.find(Healed(100)) != std::string::npos, c.healed) << extracted.out;
    EXPECT_EQ(LastLine(extracted.err), "Error: 1 of " + std::to_string(c.select.size()) +
                                           " file(s) could not be extracted.");
  }
  EXPECT_EQ(ReadFileText(dest + "/in/mid.bin"), ReadFileText(path("in/mid.bin")));
}

// Without its recovery files (a set written before them, or one whose recovery files are all lost) a split set's data
// blocks carry no parity.
TEST_F(RepairTableTest, SplitSet) {
  test::WriteFileMakingDirs(path("in/more.bin"), RandomText(1'200'000, 9, false));
  const auto made = RunQarc({"c", "-o", "set.qarc", "-fl", "10", "--split", "1MB", "in"}, {.workDir = dir_});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_TRUE(fs::RemoveFile(path("set.qarc.rec0")));
  ASSERT_FALSE(fs::Stat(path("set.qarc.rec1")));
  ASSERT_TRUE(fs::RemoveFile(path("set.qarc1")));
  const auto t = RunQarc({"test", path("set.qarc")});
  EXPECT_EQ(t.status, 1);
  EXPECT_NE(t.out.find("Data parity: none (split data blocks carry no parity)\n"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("\nMissing data block: " + path("set.qarc1") + "\n"), std::string::npos) << t.out;
  EXPECT_EQ(LastLine(t.out), "Damage found: not repairable: 1 data block file(s) are missing; split data blocks "
                             "carry no parity.");
}

// A repair of a split set's index container never writes into the set: an output that is one of its data-block
// files, by name or as the same file under another name, is refused like the archive itself.
TEST_F(RepairTableTest, RepairNeverWritesIntoTheSet) {
  test::WriteFileMakingDirs(path("in/more.bin"), RandomText(1'200'000, 9, false));
  const auto made = RunQarc({"c", "-o", "set.qarc", "-fl", "10", "--split", "1MB", "in"}, {.workDir = dir_});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string index = ReadFileText(path("set.qarc"));
  index[40] ^= 0x01;  // EditVersion: the header checksum fails, the metadata parity rebuilds it
  WriteFile(path("set.qarc"), index);
  std::filesystem::create_hard_link(path("set.qarc1"), path("linked.bin"));
  // With recovery files the repaired set is written whole: an output whose blocks or recovery files would be files
  // of the set is refused too.
  std::vector<std::string> outputs = {path("set.qarc0"), path("set.qarc1"), path("./set.qarc7"), path("linked.bin"),
                                      path("set.qarc.rec0"), path("set.qarc.rec")};
#ifndef _WIN32  // POSIX links
  std::filesystem::create_symlink(path("set.qarc0"), path("pointing.bin"));
  outputs.push_back(path("pointing.bin"));
#endif
  const std::string block0 = ReadFileText(path("set.qarc0")), block1 = ReadFileText(path("set.qarc1"));
  for (const std::string& out : outputs) {
    SCOPED_TRACE(out);
    const auto r = RunQarc({"repair", "-o", out, path("set.qarc")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: the output must not be one of the archive's data-block files\n");
  }
  EXPECT_TRUE(ReadFileText(path("set.qarc0")) == block0);
  EXPECT_TRUE(ReadFileText(path("set.qarc1")) == block1);
  EXPECT_FALSE(fs::Stat(path("set.qarc7")));
  // Another name beside the set is a repair like any other; so is such a name beside a single container. (Without
  // the recovery files the index container is repaired alone, from its metadata parity.)
  ASSERT_TRUE(fs::RemoveFile(path("set.qarc.rec0")));
  const auto r = RunQarc({"repair", "-o", path("fixed.qarc"), path("set.qarc")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(LastLine(r.out), "Repaired archive written: " + path("fixed.qarc"));
  const Pristine single = Make("one.qarc", {"-fl", "10"});
  std::string damaged = single.bytes;
  damaged[single.dataStart + 5] ^= 0x01;
  WriteFile(single.path, damaged);
  const auto s = RunQarc({"repair", "-o", path("one.qarc0"), single.path});
  EXPECT_EQ(s.status, 0) << s.out << s.err;
  EXPECT_TRUE(ReadFileText(path("one.qarc0")) == single.bytes);
}

// A split set's index container carries the same metadata parity: its index block and its header with its footer
// are rebuilt byte for byte, sealed or not.
TEST_F(RepairTableTest, SplitIndexContainer) {
  for (const std::string password : {"", "pw"}) {
    SCOPED_TRACE(password.empty() ? "unsealed" : "sealed");
    const std::string set = path(password.empty() ? "set.qarc" : "sealed-set.qarc");
    std::vector<std::string> args = {"c", "-o", set, "-fl", "10", "--split", "1MB"};
    if (!password.empty()) args.insert(args.end(), {"-p", password});
    args.push_back("in");
    const auto made = RunQarc(args, {.workDir = dir_});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_TRUE(fs::RemoveFile(set + ".rec0"));  // the index container alone, mended by its metadata parity
    const std::string pristine = ReadFileText(set);
    const uint64_t indexLength = LoadU64(reinterpret_cast<const uint8_t*>(pristine.data()) + 116);
    const uint64_t shard = (HeaderSize + indexLength + 204) / 205;
    ASSERT_LT(3 + 24 * shard, indexLength);
    const std::vector<std::pair<std::string, std::function<void(std::string&)>>> damages = {
        {"index-burst", Burst(HeaderSize + 3, 24 * shard)},
        {"header-and-footer", Both(Burst(100, 30), Burst(pristine.size() - 24, 12))},
    };
    for (const auto& [name, damage] : damages) {
      SCOPED_TRACE(name);
      std::string damaged = pristine;
      damage(damaged);
      WriteFile(set, damaged);
      std::vector<std::string> pw;
      if (!password.empty()) pw = {"-p", password};
      auto run = [&](std::vector<std::string> a) {
        a.insert(a.begin() + 1, pw.begin(), pw.end());
        return RunQarc(a);
      };
      const auto t = run({"test", set});
      EXPECT_EQ(t.status, 1) << t.out;
      EXPECT_EQ(LastLine(t.out), "Damage found: repairable from parity. Run: qarc repair " +
                                     std::string(password.empty() ? "" : "-p PASSWORD ") + "-o OUT " + set);
      const std::string out = path("repaired.qarc");
      (void)fs::RemoveFile(out);
      const auto r = run({"repair", "-o", out, set});
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(ReadFileText(out) == pristine) << "the repaired index container differs from the pristine one";
      // Extraction rebuilds the same in memory and restores every file from the set's blocks.
      const std::string dest = path("x-" + name + (password.empty() ? "" : "-sealed"));
      const auto x = run({"x", "-o", dest, set});
      EXPECT_EQ(x.status, 0) << x.out << x.err;
      EXPECT_TRUE(x.out.starts_with("Reading archive index...\nRebuilt the " +
                                    std::string(name == "index-burst" ? "index block" : "header") +
                                    " from the metadata parity.\nFound "))
          << x.out;
      EXPECT_EQ(ReadFileText(set), damaged) << "the archive itself must never change";
      for (const char* file : {"in/big.bin", "in/mid.bin", "in/text.txt", "in/empty"})
        EXPECT_EQ(ReadFileText(dest + "/" + file), ReadFileText(path(file))) << file;
      WriteFile(set, pristine);
    }
  }
}

}  // namespace
}  // namespace qarc

namespace qarc {
namespace {

// A split set with recovery files (the index container and 3 data blocks at -fl 30: 2 recovery files), damaged row
// by row, sealed and not. `test` names each file's state and whether the damage is repairable; `repair -o` writes
// the whole set again byte for byte, or nothing; `extract` restores every file, rebuilding missing and damaged
// data-block files from the recovery files, or fails those it can't.
TEST_F(RepairTableTest, RecoveryFiles) {
  test::WriteFileMakingDirs(path("in/more.bin"), RandomText(2'300'000, 9, false));
  const std::vector<std::string> suffixes = {"", "0", "1", "2", ".rec0", ".rec1"};
  auto remove = [](std::string suffix) { return [suffix](const std::string& set) { (void)fs::RemoveFile(set + suffix); }; };
  auto burst = [](std::string suffix, uint64_t at, uint64_t n) {
    return [suffix, at, n](const std::string& set) {
      std::string bytes = ReadFileText(set + suffix);
      Burst(at, n)(bytes);
      WriteFile(set + suffix, bytes);
    };
  };
  using Damage = std::function<void(const std::string& set)>;
  auto both = [](std::vector<Damage> all) {
    return [all](const std::string& set) {
      for (const Damage& d : all) d(set);
    };
  };
  const std::string tooMany = "3 damaged or missing files share bytes 0-4095; the recovery files rebuild at most 2";
  struct Row {
    std::string name;
    Damage damage;
    std::map<std::string, std::string> states;  // suffix -> state text; the others are intact
    std::string obstacle;                        // empty: repairable
    std::string rebuilt;                         // extract's "Rebuilt from the recovery files" names; "-": no extract
  };
  const std::vector<Row> rows = {
      {"missing-block", remove("1"), {{"1", "missing"}}, "", "set.qarc1"},
      {"damaged-block", burst("0", 102'400, 3'000), {{"0", "damaged (1 stretch)"}}, "", "set.qarc0"},
      {"missing-and-damaged", both({remove("2"), burst("0", 64'000, 4'000)}),
       {{"0", "damaged (2 stretches)"}, {"2", "missing"}}, "", "set.qarc0, set.qarc2"},
      {"index-and-block", both({remove(""), remove("1")}), {{"", "missing"}, {"1", "missing"}}, "", "-"},
      {"cut-block", [](const std::string& set) { test::WriteFile(set + "2", ReadFileText(set + "2").substr(0, 9)); },
       {{"2", ""}}, "", "set.qarc2"},  // its state names the block's size: set below
      {"too-many", both({remove("0"), remove("1"), burst("2", 10, 100)}),
       {{"0", "missing"}, {"1", "missing"}, {"2", "damaged (1 stretch)"}}, tooMany, ""},
      {"damaged-recovery-file", burst(".rec0", 5'000, 2'000), {{".rec0", "damaged (1 stretch)"}}, "", ""},
      {"recovery-file-of-another-set",
       [this](const std::string& set) { WriteFile(set + ".rec1", ReadFileText(path("other.qarc.rec1"))); },
       {{".rec1", "from another set"}}, "", ""},
  };
  for (const std::string password : {"", "pw"}) {
    SCOPED_TRACE(password.empty() ? "unsealed" : "sealed");
    std::vector<std::string> pw;
    if (!password.empty()) pw = {"-p", password};
    auto run = [&](std::vector<std::string> a) {
      a.insert(a.begin() + 1, pw.begin(), pw.end());
      return RunQarc(a, {.workDir = dir_});
    };
    for (const std::string name : {"other.qarc", "set.qarc"}) {
      const auto made = run({"c", "-o", name, "--split", "1MB", "-fl", "30", "in"});
      ASSERT_EQ(made.status, 0) << made.err;
      if (name == "set.qarc") {
        EXPECT_NE(made.out.find("Recovery files: 2 (set.qarc.rec0 ... set.qarc.rec1), rebuilding any 2 damaged or "
                                "lost file(s) of the set.\n"),
                  std::string::npos) << made.out;
      }
    }
    std::map<std::string, std::string> pristine;
    for (const std::string& s : suffixes) pristine[s] = ReadFileText(path("set.qarc" + s));
    ASSERT_FALSE(fs::Stat(path("set.qarc3")));
    ASSERT_FALSE(fs::Stat(path("set.qarc.rec2")));
    const auto intact = run({"test", "set.qarc"});
    EXPECT_EQ(intact.status, 0) << intact.out;
    EXPECT_NE(intact.out.find("Recovery files: every file of the set is intact.\nTesting archive: set.qarc\n"),
              std::string::npos) << intact.out;

    for (Row row : rows) {
      SCOPED_TRACE(row.name);
      if (row.name == "cut-block") row.states["2"] = "wrong size (9 of " + std::to_string(pristine["2"].size()) + " bytes)";
      row.damage(path("set.qarc"));
      const auto t = run({"test", "set.qarc"});
      EXPECT_EQ(t.status, 1) << t.out;
      for (const std::string& s : suffixes) {
        const std::string state = row.states.count(s) ? row.states.at(s) : "intact";
        EXPECT_NE(t.out.find("\nset.qarc" + s + ": " + state + "\n"), std::string::npos) << s << "\n" << t.out;
      }
      const std::string verdict = row.obstacle.empty()
                                      ? "Damage found: " + std::to_string(row.states.size()) +
                                            " file(s) repairable from the recovery files. Run: qarc repair -o OUT set.qarc"
                                      : "Damage found: not repairable: " + row.obstacle + ".";
      EXPECT_EQ(LastLine(t.out), verdict);
      if (row.name == "missing-block") {
        const auto j = run({"test", "--json", "set.qarc"});
        EXPECT_EQ(j.status, 1);
        EXPECT_NE(j.out.find("{\"file\":\"set.qarc1\",\"status\":\"missing\",\"damaged_stretches\":" +
                             std::to_string((pristine["1"].size() + kRecoveryStretchSize - 1) / kRecoveryStretchSize) + "}\n"),
                  std::string::npos) << j.out;
        EXPECT_EQ(LastLine(j.out), "{\"archive\":\"set.qarc\",\"recovery_files\":2,\"damaged_files\":1,"
                                   "\"result\":\"repairable\"}");
      }
      if (row.name == "recovery-file-of-another-set") {
        EXPECT_EQ(t.out.substr(0, 55), "Warning: set.qarc.rec1 belongs to another set; ignored.");
      }

      const auto r = run({"repair", "-o", "fixed.qarc", "set.qarc"});
      if (row.obstacle.empty()) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(LastLine(r.out), "Repaired set written: fixed.qarc (4 file(s) and 2 recovery file(s))");
        for (const std::string& s : suffixes)
          EXPECT_TRUE(ReadFileText(path("fixed.qarc" + s)) == pristine[s]) << "fixed.qarc" << s << " differs";
      } else {
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(LastLine(r.out), "Not repairable: " + row.obstacle + ".");
        for (const std::string& s : suffixes) EXPECT_FALSE(fs::Stat(path("fixed.qarc" + s))) << s;
      }

      if (row.rebuilt != "-") {
        const auto x = run({"x", "-q", "-o", "dest", "set.qarc"});
        const bool rebuilt = row.obstacle.empty();
        EXPECT_EQ(x.status, rebuilt ? 0 : 1) << x.out << x.err;
        if (rebuilt) {
          for (const std::string f : {"big.bin", "mid.bin", "text.txt", "more.bin", "empty"})
            EXPECT_TRUE(ReadFileText(path("dest/in/" + f)) == ReadFileText(path("in/" + f))) << f;
        }
        EXPECT_EQ(x.out.find("Rebuilt from the recovery files: " + row.rebuilt + ".\n") != std::string::npos,
                  !row.rebuilt.empty() && rebuilt) << x.out;
      }
      // The damaged set was only read.
      test::RemoveTree(path("dest"));
      for (const std::string& s : suffixes) {
        (void)fs::RemoveFile(path("fixed.qarc" + s));
        WriteFile(path("set.qarc" + s), pristine[s]);
      }
    }
  }
  // A set written again with fewer recovery files, or none, leaves none of the older set's behind.
  ASSERT_EQ(RunQarc({"c", "-o", "set.qarc", "--split", "1MB", "-fl", "1", "in"}, {.workDir = dir_}).status, 0);
  EXPECT_TRUE(fs::Stat(path("set.qarc.rec0")));
  EXPECT_FALSE(fs::Stat(path("set.qarc.rec1")));
  const auto plain = RunQarc({"c", "-o", "set.qarc", "--split", "1MB", "in"}, {.workDir = dir_});
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out.find("Recovery files"), std::string::npos);
  EXPECT_FALSE(fs::Stat(path("set.qarc.rec0")));
}

// With one recovery file its table (a CRC for every 4 KiB of the set) exists once: scattered damage in it is
// corrected from the table's own parity, and the set is still repaired.
TEST_F(RepairTableTest, ADamagedTableOfTheOnlyRecoveryFile) {
  test::WriteFileMakingDirs(path("in/more.bin"), RandomText(2'300'000, 9, false));
  ASSERT_EQ(RunQarc({"c", "-q", "-o", "one.qarc", "--split", "1MB", "-fl", "10", "in"}, {.workDir = dir_}).status, 0);
  const std::string set = path("one.qarc");
  ASSERT_TRUE(fs::Stat(set + ".rec0"));
  ASSERT_FALSE(fs::Stat(set + ".rec1"));
  const std::string pristine = ReadFileText(set + "1");
  std::string rec = ReadFileText(set + ".rec0");
  for (uint64_t at = 60; at < 2000; at += 97) rec[at] = char(rec[at] ^ 0x21);  // inside the table, scattered
  WriteFile(set + ".rec0", rec);
  std::string block = pristine;
  block[5000] = char(block[5000] ^ 0x01);
  WriteFile(set + "1", block);
  const auto r = RunQarc({"repair", "-o", path("fixed.qarc"), set});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(ReadFileText(path("fixed.qarc1")) == pristine);
}

// `test` and `repair` count a large file's bytes as they check it, in several reports; each check (repair's of the
// archive, then of its repaired copy) counts every file's listed size once in all and never goes past it.
TEST_F(RepairTableTest, ProgressCountsALargeFileAsItIsChecked) {
  const std::string huge = RandomText(3 << 20, 7, false);
  test::WriteFileMakingDirs(path("in/huge.bin"), huge);
  const uint64_t listed = huge.size() + 150'000 + 16'000 + 60'000;
  struct Row {
    std::string name;
    std::vector<std::string> options;
    bool split;
  };
  for (const Row& row : {Row{"per-file", {"-fl", "10"}, false}, Row{"global", {"-fl", "10", "-gc"}, false},
                         Row{"split", {"-fl", "10", "--split", "1MB"}, true}}) {
    SCOPED_TRACE(row.name);
    const Pristine p = Make(row.name + ".qarc", row.options);
    // The index container is repaired from its own parity.
    if (row.split) {
      ASSERT_TRUE(fs::RemoveFile(p.path + ".rec0"));
    }
    std::string damaged = p.bytes;
    damaged[40] ^= 0x01;  // EditVersion: the header checksum fails
    WriteFile(p.path, damaged);
    Environment env = ProgramEnvironment();
    env.spillThreshold = 4096;
    test::RecordingMeter tested, repaired;
    std::ostringstream out;
    ASSERT_TRUE(TestArchive(p.path, "", TestFormat::Text, out, &tested, env));
    auto outcome = RepairArchive(p.path, path(row.name + "-fixed.qarc"), "", out, &repaired, uint64_t(64) << 20, env);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(*outcome, RepairOutcome::Repaired) << out.str();
    ASSERT_EQ(tested.passes.size(), 1u);
    ASSERT_EQ(repaired.passes.size(), 2u);
    for (const auto& pass : {tested.passes[0], repaired.passes[0], repaired.passes[1]}) {
      EXPECT_EQ(pass.total, listed);
      EXPECT_EQ(pass.done, listed);
      EXPECT_FALSE(pass.overshot);
      EXPECT_GE(pass.reports, 5u);  // the large file in three pieces at least, and the others
    }
  }
}

}  // namespace
}  // namespace qarc
