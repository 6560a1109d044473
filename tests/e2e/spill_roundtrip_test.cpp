// Round trips of data larger than the spill threshold, which tests set low so that the scratch-file paths of
// create and extract run on modest data. Restored files and every printed line must not depend on the path.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/environment.h"
#include "reader/extract.h"
#include "test_util.h"
#include "writer/create.h"

namespace qarc {
namespace {

namespace stdfs = std::filesystem;

using test::ReadFileText;

// A run's environment with `threshold` (0: the default) and, for creation, fixed random bytes and clock, so two
// runs over the same inputs can be compared byte for byte.
Environment withThreshold(uint64_t threshold) {
  Environment env;
  if (threshold != 0) env.spillThreshold = threshold;
  return env;
}
Environment fixedWithThreshold(uint64_t threshold) {
  Environment env = withThreshold(threshold);
  env.random = RandomSource([counter = uint64_t(0)](std::span<uint8_t> out) mutable {
    for (auto& b : out) b = uint8_t(counter++ * 131 + 7);
  });
  env.clock = Clock([] { return int64_t(1700000000); });
  return env;
}

// `lines` with the byte counts of "Writing block" lines blanked when `blank` is set.
std::string normalised(const std::string& lines, bool blank) {
  if (!blank) return lines;
  static const std::regex counts(R"(\(\d+ bytes\))");
  return std::regex_replace(lines, counts, "(N bytes)");
}

struct Mode {
  const char* name;
  Config config;
};

std::vector<Mode> modes() {
  Config perFile;
  Config global;
  global.GlobalCompression = true;
  Config sealed;
  sealed.EncryptionMode = 1;
  sealed.ReadPassword = "secret";
  sealed.KDFIterations = 1000;
  Config parity;
  parity.FECScheme = 1;
  parity.FECLevel = 10;
  Config split;
  split.SplitSize = 3 << 20;
  Config everything = sealed;
  everything.GlobalCompression = true;
  everything.SplitSize = 5 << 20;
  Config sealedParity = sealed;
  sealedParity.GlobalCompression = true;
  sealedParity.FECScheme = 1;
  sealedParity.FECLevel = 10;
  return {{"per-file", perFile}, {"global", global},  {"password", sealed},           {"fec10", parity},
          {"split", split},      {"global-sealed-split", everything}, {"global-sealed-fec", sealedParity}};
}

class SpillRoundTrip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_.emplace("spill");
    root_ = scratch_->path();
    std::mt19937_64 rng(7);
    std::string noise(9 << 20, '\0');  // incompressible
    for (char& c : noise) c = char(rng());
    std::string text;
    for (uint64_t i = 0; text.size() < (12 << 20); ++i) text += "record " + std::to_string(i * 7919 % 100003) + " of many\n";
    files_ = {{"in/noise.bin", noise},
              {"in/text.txt", text},
              {"in/zeros.bin", std::string(20 << 20, '\0')},  // tiny when compressed, large when not
              {"in/small/a.txt", "small file"},
              {"in/small/empty", ""}};
    for (const auto& [path, data] : files_) test::WriteFileMakingDirs(root_ + "/" + path, data);
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  // Creates the archive with the given threshold (0: default), fixed random bytes and clock, and returns what was
  // printed.
  std::string create(const std::string& archive, const Config& config, uint64_t threshold) {
    std::ostringstream out;
    auto s = CreateQARCArchive(archive, {root_ + "/in"}, config, out, {}, fixedWithThreshold(threshold));
    EXPECT_TRUE(s) << s.error().message();
    return out.str();
  }

  // Extracts with the given threshold into a fresh directory and checks every file; returns what was printed.
  std::string extractAndCheck(const std::string& archive, const std::string& password, uint64_t threshold,
                              const std::string& dest) {
    stdfs::remove_all(dest);
    stdfs::create_directories(dest);
    std::ostringstream out;
    auto summary = ExtractArchive(archive, dest, password, out, {}, withThreshold(threshold));
    EXPECT_TRUE(summary) << summary.error().message();
    if (summary) {
      EXPECT_EQ(summary->failed, 0u) << out.str();
    }
    for (const auto& [path, data] : files_) EXPECT_TRUE(ReadFileText(dest + "/" + path) == data) << path;
    for (const auto& entry : stdfs::recursive_directory_iterator(dest))
      EXPECT_NE(entry.path().filename().string()[0], '.') << "left behind: " << entry.path();
    return out.str();
  }

  static inline std::optional<test::ScratchDir> scratch_;
  static inline std::string root_;
  static inline std::vector<std::pair<std::string, std::string>> files_;
};

constexpr uint64_t kLow = 1 << 20;

TEST_F(SpillRoundTrip, EveryModeRestoresTheSameFilesAndLinesThroughEitherPath) {
  for (const Mode& mode : modes()) {
    SCOPED_TRACE(mode.name);
    stdfs::create_directories(root_ + "/low");
    stdfs::create_directories(root_ + "/high");
    const std::string name = std::string("/") + mode.name + ".qarc";
    const std::string low = root_ + "/low" + name;
    const std::string high = root_ + "/high" + name;
    const std::string createdLow = create(low, mode.config, kLow);
    const std::string createdHigh = create(high, mode.config, 0);
    // Large files are compressed in a stream on the low path, whose frames may differ from those made of the whole
    // file; the stored sizes printed for per-file split blocks follow them.
    const bool framesMayDiffer = !mode.config.GlobalCompression;
    EXPECT_EQ(normalised(createdLow.substr(0, createdLow.find(root_)), framesMayDiffer),
              normalised(createdHigh.substr(0, createdHigh.find(root_)), framesMayDiffer));
    const std::string& pw = mode.config.ReadPassword;
    const std::string dest = root_ + "/out";
    const std::string lines = extractAndCheck(low, pw, kLow, dest);
    EXPECT_EQ(extractAndCheck(low, pw, 0, dest), lines);
    EXPECT_EQ(extractAndCheck(high, pw, kLow, dest), lines);
    for (const auto& entry : stdfs::recursive_directory_iterator(root_))
      EXPECT_NE(entry.path().filename().string()[0], '.') << "left behind: " << entry.path();
  }
}

// Files below the size from which they are compressed in a stream get the same frames on either path; with only
// such files the containers and block files are identical, whether or not the stored data, the sealed block and the
// parity went through scratch files.
TEST_F(SpillRoundTrip, ContainersAreIdenticalWhateverThePath) {
  const std::string in = root_ + "/in-small";
  std::mt19937_64 rng(11);
  for (int i = 0; i < 40; ++i) {
    std::string data(60000 + i * 1000, 'a');
    for (size_t k = 0; k < data.size(); k += (i % 3 == 0 ? 1 : 5)) data[k] = char(rng());  // some incompressible
    test::WriteFileMakingDirs(in + "/f" + std::to_string(i), data);
  }
  Config single;
  single.CompressionLevel = 1;
  single.FECScheme = 1;
  single.FECLevel = 10;
  single.EncryptionMode = 1;
  single.ReadPassword = "pw";
  single.KDFIterations = 1000;
  Config split = single;
  split.SplitSize = 700000;
  for (const Config& config : {single, split}) {
    SCOPED_TRACE(config.SplitSize);
    const std::string low = root_ + "/same-low.qarc";
    const std::string high = root_ + "/same-high.qarc";
    auto createFrom = [&](const std::string& archive, uint64_t threshold) {
      std::ostringstream out;
      auto s = CreateQARCArchive(archive, {in}, config, out, {}, fixedWithThreshold(threshold));
      EXPECT_TRUE(s) << s.error().message();
    };
    createFrom(low, 256 << 10);
    createFrom(high, 0);
    EXPECT_TRUE(ReadFileText(low) == ReadFileText(high));
    for (int b = 0; b < (config.SplitSize ? 3 : 0); ++b) {
      const std::string suffix = std::to_string(b);
      ASSERT_TRUE(stdfs::exists(low + suffix));
      EXPECT_TRUE(ReadFileText(low + suffix) == ReadFileText(high + suffix)) << "block " << b;
    }
  }
  stdfs::remove_all(in);
}

// A damaged sealed block fails every file that needs it, with the seal's error, and leaves nothing behind.
TEST_F(SpillRoundTrip, DamagedSealedBlockFailsWithTheSealError) {
  Config config;
  config.EncryptionMode = 1;
  config.ReadPassword = "pw";
  config.KDFIterations = 1000;
  config.GlobalCompression = true;
  const std::string archive = root_ + "/damaged.qarc";
  create(archive, config, kLow);
  {
    // Flipped, not overwritten: the sealed bytes are random, and one in 256 runs would find the new value there.
    std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(-1000, std::ios::end);
    const char c = char(f.get());
    f.seekp(-1000, std::ios::end);
    f.put(char(c ^ 0x5a));
  }
  const std::string dest = root_ + "/damaged-out";
  stdfs::create_directories(dest);
  std::string printed[2];
  for (uint64_t threshold : {kLow, uint64_t(0)}) {
    std::ostringstream out;
    auto summary = ExtractArchive(archive, dest, "pw", out, {}, withThreshold(threshold));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->failed, files_.size() - 1);  // all but the empty file
    printed[threshold == 0] = out.str();
  }
  EXPECT_EQ(printed[0], printed[1]);
  EXPECT_NE(printed[0].find("ERROR extracting in/zeros.bin: decryption failed: the password may be incorrect or the "
                            "data corrupted\n"),
            std::string::npos);
  EXPECT_EQ(std::distance(stdfs::recursive_directory_iterator(dest), {}), 3);  // in/small/empty only
  stdfs::remove_all(dest);
}

// A global block damaged part-way still gives the files before the damage (each verified by its own CRC-32); the
// file hit by the damage fails with the decoder's error, in memory and through the scratch file alike.
TEST_F(SpillRoundTrip, DamagedGlobalBlockKeepsTheFilesBeforeTheDamage) {
  const std::string in = root_ + "/three";
  std::mt19937_64 rng(5);
  std::vector<std::string> contents;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    std::string data(3 << 19, '\0');
    for (char& c : data) c = char(rng());
    test::WriteFileMakingDirs(in + "/" + name, data);
    contents.push_back(std::move(data));
  }
  Config config;
  config.GlobalCompression = true;
  const std::string archive = root_ + "/damaged-global.qarc";
  std::ostringstream created;
  ASSERT_TRUE(CreateQARCArchive(archive, {in}, config, created));
  {
    // The stored data is incompressible, so 85 % into the container lies within the last file's bytes.
    const auto size = stdfs::file_size(archive);
    std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(std::streamoff(size * 85 / 100));
    const char c = char(f.get());
    f.seekp(std::streamoff(size * 85 / 100));
    f.put(char(c ^ 0x40));
  }
  const std::string dest = root_ + "/damaged-global-out";
  std::string printed[2];
  for (uint64_t threshold : {kLow, uint64_t(0)}) {
    stdfs::remove_all(dest);
    stdfs::create_directories(dest);
    std::ostringstream out;
    auto summary = ExtractArchive(archive, dest, "", out, {}, withThreshold(threshold));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->failed, 1u) << out.str();
    EXPECT_TRUE(ReadFileText(dest + "/three/a.bin") == contents[0]);
    EXPECT_TRUE(ReadFileText(dest + "/three/b.bin") == contents[1]);
    EXPECT_FALSE(stdfs::exists(dest + "/three/c.bin"));
    printed[threshold == 0] = out.str();
  }
  EXPECT_EQ(printed[0], printed[1]);
  // The flipped byte sits in a stored (raw) block: only the frame's checksum tells, after the last file's bytes.
  EXPECT_NE(printed[0].find("ERROR extracting three/c.bin: CRC check failed\n"), std::string::npos) << printed[0];
  stdfs::remove_all(dest);
  stdfs::remove_all(in);
}

}  // namespace
}  // namespace qarc
