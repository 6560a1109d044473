// Damaged-archive campaign: containers of every kind are damaged systematically and extracted in a child process.
// For every run: no crash, no hang, nothing written outside the destination, an exit status of 0 or 1, and every
// file either restored byte for byte or reported with an ERROR line (or the whole run refused with status 1).
//
// Header, footer and index block: every byte changed. Data and parity: sampled byte changes and bit flips with a
// fixed seed, truncations at every region boundary and at sampled offsets, zeroed ranges; split sets also lose or
// swap data-block files. QARC_CAMPAIGN=exhaustive changes every byte of every region instead of sampling.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/fs.h"
#include "format/header.h"
#include "test_util.h"
#include "writer/create.h"

namespace qarc {
namespace {

using test::ReadFileText;
using test::RemoveTree;

// Every regular file below `dir`, by path relative to it.
void Collect(const std::string& dir, const std::string& rel, std::map<std::string, std::string>& out,
             std::vector<std::string>& odd) {
  auto names = fs::ListDir(dir);
  if (!names) return;
  for (auto& n : *names) {
    std::string full = dir + "/" + n, r = rel.empty() ? n : rel + "/" + n;
    auto st = fs::Lstat(full);
    if (!st) continue;
    if (st->type == fs::FileType::Directory) Collect(full, r, out, odd);
    else if (st->type == fs::FileType::Regular) out[r] = ReadFileText(full);
    else odd.push_back(r);
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct Kind {
  const char* name;
  bool global;
  bool password;
  uint8_t fec;
  int64_t split;
};

class DamageCampaign : public ::testing::TestWithParam<Kind> {
 protected:
  static void SetUpTestSuite() {
    scratch_.emplace("campaign");
    root_ = scratch_->path();
    std::string src = root_ + "/src";
    ASSERT_TRUE(fs::MakeDirs(src + "/docs/deep", 0755));
    std::mt19937_64 rng(7);
    auto random = [&](size_t n) {
      std::string s(n, '\0');
      for (auto& c : s) c = char(rng());
      return s;
    };
    std::string text;
    while (text.size() < 60000) text += "line " + std::to_string(text.size()) + " of a compressible text file\n";
    originals_ = {
        {"src/empty", ""},
        {"src/one", "x"},
        {"src/docs/text.txt", text},
        {"src/docs/deep/random.bin", random(70000)},
        {"src/docs/deep/big.bin", random(150000)},
        {"src/docs/small.txt", "small file\n"},
    };
    for (auto& [rel, bytes] : originals_) test::WriteFile(root_ + "/" + rel, bytes);
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  // Builds the pristine archive of this kind (KDF iterations kept low: the campaign measures the decoder).
  void SetUp() override {
    const Kind& k = GetParam();
    dir_ = root_ + "/" + k.name;
    RemoveTree(dir_);
    ASSERT_TRUE(fs::MakeDirs(dir_, 0755));
    Config cfg;
    cfg.GlobalCompression = k.global;
    cfg.EncryptionMode = k.password ? 1 : 0;
    cfg.ReadPassword = k.password ? "pw" : "";
    cfg.KDFIterations = 1000;
    cfg.FECScheme = k.fec ? 1 : 0;
    cfg.FECLevel = k.fec;
    cfg.SplitSize = k.split;
    std::ostringstream out;
    auto s = CreateQARCArchive(dir_ + "/a.qarc", {root_ + "/src"}, cfg, out);
    ASSERT_TRUE(s) << s.error().message();
    auto names = fs::ListDir(dir_);
    ASSERT_TRUE(names);
    for (auto& n : *names) pristine_[n] = ReadFileText(dir_ + "/" + n);
  }

  // Lays out `files` in a fresh sandbox, runs `qarc extract` in a child and checks the invariants.
  void Run(const std::string& what, const std::map<std::string, std::string>& files) {
    std::string box = dir_ + "/box";
    RemoveTree(box);
    ASSERT_TRUE(fs::MakeDirs(box, 0755));
    for (auto& [n, bytes] : files) test::WriteFile(box + "/" + n, bytes);
    // In a child, so that a crash or a hang fails this run only.
    const test::Outcome o =
        test::RunQarc({"extract", "-o", box + "/out", "-p", "pw", box + "/a.qarc"}, {.workDir = {}, .timeoutSeconds = 60});
    ++runs_;
    SCOPED_TRACE(std::string(GetParam().name) + ": " + what + "\nstdout:\n" + o.out + "\nstderr:\n" + o.err);
    ASSERT_TRUE(o.started);
    ASSERT_EQ(o.signal, 0) << "crashed or hung";
    ASSERT_TRUE(o.status == 0 || o.status == 1) << o.status;

    // Nothing outside the destination: the sandbox holds the inputs, the destination and the captured output.
    auto boxNames = fs::ListDir(box);
    ASSERT_TRUE(boxNames);
    for (auto& n : *boxNames)
      ASSERT_TRUE(files.count(n) || n == "out" || n == "stdout" || n == "stderr") << "stray entry " << n;

    std::map<std::string, std::string> restored;
    std::vector<std::string> odd;
    Collect(box + "/out", "", restored, odd);
    ASSERT_TRUE(odd.empty()) << odd[0];
    bool indexFailed = o.err.find("An unexpected error occurred during extraction") != std::string::npos;
    if (indexFailed) {
      ASSERT_EQ(o.status, 1);
      ASSERT_TRUE(restored.empty());
      ++refused_;
      return;
    }
    size_t failedFiles = 0;
    for (auto& [rel, bytes] : originals_) {
      auto it = restored.find(rel);
      bool reported = o.out.find("ERROR extracting " + rel + ": ") != std::string::npos;
      if (it != restored.end() && !reported) {
        ASSERT_EQ(it->second, bytes) << "silent corruption of " << rel;
        ++good_;
      } else {
        ASSERT_TRUE(reported) << rel << " neither restored nor reported";
        ++failedFiles;
        ++reportedFailed_;
      }
    }
    for (auto& [rel, bytes] : restored) ASSERT_TRUE(originals_.count(rel)) << "unexpected file " << rel;
    ASSERT_EQ(o.status, failedFiles ? 1 : 0);
  }

  static bool Exhaustive() {
    const char* e = std::getenv("QARC_CAMPAIGN");
    return e && std::string(e) == "exhaustive";
  }

  static std::optional<test::ScratchDir> scratch_;
  static std::string root_;
  static std::map<std::string, std::string> originals_;
  std::string dir_;
  std::map<std::string, std::string> pristine_;
  size_t runs_ = 0, good_ = 0, reportedFailed_ = 0, refused_ = 0;
};

std::optional<test::ScratchDir> DamageCampaign::scratch_;
std::string DamageCampaign::root_;
std::map<std::string, std::string> DamageCampaign::originals_;

TEST_P(DamageCampaign, SurvivesDamage) {
  const std::string container = pristine_.at("a.qarc");
  auto header = MainHeader::Decode(AsBytes(container));
  ASSERT_TRUE(header);
  const uint64_t size = container.size();
  const uint64_t indexEnd = header->FileIndexOffset + header->FileIndexLength;
  std::mt19937_64 rng(20261214);

  Run("pristine", pristine_);
  ASSERT_EQ(reportedFailed_, 0u);
  ASSERT_EQ(refused_, 0u);

  auto withContainer = [&](std::string bytes) {
    auto files = pristine_;
    files["a.qarc"] = std::move(bytes);
    return files;
  };
  auto changeByte = [&](uint64_t pos, uint8_t mask) {
    std::string b = container;
    b[pos] = char(uint8_t(b[pos]) ^ mask);
    Run("byte " + std::to_string(pos) + " ^ " + std::to_string(mask), withContainer(b));
  };
  // The key-derivation count (bytes 255..258) is trusted as stored: raising it only costs time. It is changed
  // gently here, and its high byte, which would ask for millions of iterations, is left alone.
  auto maskFor = [&](uint64_t pos) -> uint8_t { return (pos >= 255 && pos < 259) ? 0x01 : 0xFF; };

  // Header, index block and footer: every byte (every third under the sanitizers, a different third per kind).
  const uint64_t stride = kSanitized && !Exhaustive() ? 3 : 1;
  const uint64_t first = stride == 1 ? 0 : (std::hash<std::string>{}(GetParam().name) % stride);
  for (uint64_t pos = first; pos < indexEnd && pos < size; pos += stride)
    if (pos != 258) changeByte(pos, maskFor(pos));
  for (uint64_t pos = size - FooterSize + first; pos < size; pos += stride) changeByte(pos, 0xFF);

  // Data block and parity regions: every byte when exhaustive, else sampled byte changes and bit flips.
  if (indexEnd < size - FooterSize) {
    if (Exhaustive()) {
      for (uint64_t pos = indexEnd; pos < size - FooterSize; ++pos) changeByte(pos, 0xFF);
    } else {
      std::uniform_int_distribution<uint64_t> pick(indexEnd, size - FooterSize - 1);
      for (int i = 0; i < 24; ++i) changeByte(pick(rng), uint8_t(1u << (rng() % 8)));
      for (int i = 0; i < 12; ++i) changeByte(pick(rng), uint8_t(1 + rng() % 255));
    }
  }

  // Truncation at every region boundary (and one byte either side), and at sampled offsets.
  std::set<uint64_t> cuts = {0, 1, 4, HeaderSize - 1, HeaderSize, indexEnd - 1, indexEnd, indexEnd + 1,
                             header->FECDataOffset, header->FECDataOffset + header->FECDataLength, size - FooterSize,
                             size - 1};
  for (int i = 0; i < 8; ++i) cuts.insert(rng() % size);
  for (uint64_t cut : cuts)
    if (cut < size) Run("truncated at " + std::to_string(cut), withContainer(container.substr(0, cut)));

  // Zeroed ranges.
  for (int i = 0; i < 6; ++i) {
    uint64_t start = rng() % size, len = 1 + rng() % 4096;
    std::string b = container;
    for (uint64_t p = start; p < std::min(size, start + len); ++p) b[p] = 0;
    Run("zeroed " + std::to_string(start) + "+" + std::to_string(len), withContainer(b));
  }

  // Split sets: every data-block file missing in turn, two swapped, one damaged or cut short.
  std::vector<std::string> blocks;
  for (auto& [n, _] : pristine_)
    if (n != "a.qarc") blocks.push_back(n);
  for (auto& b : blocks) {
    auto files = pristine_;
    files.erase(b);
    Run("missing " + b, files);
    files = pristine_;
    files[b] = files[b].substr(0, files[b].size() / 2);
    Run("halved " + b, files);
    files = pristine_;
    files[b][rng() % files[b].size()] ^= 0x20;
    Run("damaged " + b, files);
  }
  if (blocks.size() >= 2) {
    auto files = pristine_;
    std::swap(files[blocks[0]], files[blocks[1]]);
    Run("swapped " + blocks[0] + " and " + blocks[1], files);
  }

  std::cout << "[ campaign ] " << GetParam().name << ": " << runs_ << " damaged archives, " << good_
            << " files verified good, " << reportedFailed_ << " files reported failed, " << refused_
            << " runs refused whole, 0 silent corruptions\n";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DamageCampaign,
    ::testing::Values(Kind{"perfile", false, false, 0, 0}, Kind{"global", true, false, 0, 0},
                      Kind{"perfile_sealed", false, true, 0, 0}, Kind{"global_sealed", true, true, 0, 0},
                      Kind{"perfile_parity", false, false, 10, 0}, Kind{"global_sealed_parity", true, true, 10, 0},
                      Kind{"split_perfile", false, false, 0, 64 << 10},
                      Kind{"split_global_sealed_parity", true, true, 10, 64 << 10}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qarc
