// The built binary against a small tmpfs that fills up or turns read-only. Needs the right to mount (root in the
// development and CI machines); skipped where mounting is not permitted.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>

#include "base/environment.h"
#include "reader/archive_builder.h"
#include "test_util.h"
#include "writer/create.h"

namespace qarc {
namespace {

using craft::ArchiveBuilder;
using test::Outcome;

std::string noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

class FileSystemFaultTest : public test::ScratchTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::create_directory(mnt_));
    if (::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_ && ::umount(mnt_.c_str()) != 0) ::umount2(mnt_.c_str(), MNT_DETACH);
  }
  void remountReadOnly() {
    ASSERT_EQ(::mount(nullptr, mnt_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=256k"), 0) << std::strerror(errno);
  }

  const std::string mnt_ = path("mnt");
  bool mounted_ = false;
};

// A container or a data block that does not fit: status 1, the write error on stderr, the archive already at the
// output path untouched and no temporary file left.
TEST_F(FileSystemFaultTest, CreateIntoAFullFileSystem) {
  ASSERT_TRUE(std::filesystem::create_directories(dir_ + "/src"));
  test::WriteFile(dir_ + "/src/big.bin", AsBytes(noise(600 << 10, 1)));
  const std::string archive = mnt_ + "/a.qarc";
  test::WriteFile(archive, AsBytes("an older archive"));
  struct Case {
    std::vector<std::string> options;
    std::string failedPath, out;
  } cases[] = {
      {{}, archive, ""},
      {{"--split", "1MB"}, archive + "0",
       "\nSplitting data into blocks of max 1 MB...\nWriting block: a.qarc0 (614428 bytes)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failedPath);
    std::vector<std::string> args = {"create", "-o", archive};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(dir_ + "/src");
    Outcome o = test::RunQarc(args);
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_EQ(o.out, "Collecting files and preparing data...\nAdding: src/big.bin\n" + c.out);
    EXPECT_EQ(o.err, "\nAn unexpected error occurred during creation: write " + c.failedPath +
                         ": no space left on device\n");
    EXPECT_EQ(test::ReadFileText(archive), "an older archive");
    EXPECT_EQ(test::ListTree(mnt_), (std::set<std::string>{"a.qarc"}));
  }
}

// The same when the stored data moves to a scratch file beside the output and that file fills the disk: the error
// names the output, and neither the scratch file nor a temporary container is left.
TEST_F(FileSystemFaultTest, CreateWhoseScratchFileFillsTheFileSystem) {
  ASSERT_TRUE(std::filesystem::create_directories(dir_ + "/src"));
  test::WriteFile(dir_ + "/src/a.bin", AsBytes(noise(200 << 10, 2)));
  test::WriteFile(dir_ + "/src/b.bin", AsBytes(noise(200 << 10, 3)));
  const std::string archive = mnt_ + "/a.qarc";
  test::WriteFile(archive, AsBytes("an older archive"));
  for (bool global : {false, true}) {
    SCOPED_TRACE(global);
    Config config;
    config.GlobalCompression = global;
    Environment env;
    env.spillThreshold = 64 << 10;
    std::ostringstream out;
    auto s = CreateQARCArchive(archive, {dir_ + "/src"}, config, out, {}, env);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "write " + archive + ": no space left on device");
    EXPECT_EQ(test::ReadFileText(archive), "an older archive");
    EXPECT_EQ(test::ListTree(mnt_), (std::set<std::string>{"a.qarc"}));
  }
}

// A split set re-created over an older one that fails at its second block leaves the older set whole: the new
// blocks were all under temporary names, and those are gone.
TEST_F(FileSystemFaultTest, SplitRecreateFailingAtBlockOneLeavesTheOldSet) {
  ASSERT_EQ(::mount(nullptr, mnt_.c_str(), nullptr, MS_REMOUNT, "size=1700k"), 0) << std::strerror(errno);
  ASSERT_TRUE(std::filesystem::create_directories(dir_ + "/old"));
  test::WriteFile(dir_ + "/old/keep.txt", AsBytes("the older backup"));
  const std::string set = mnt_ + "/s.qarc";
  Outcome first = test::RunQarc({"create", "-o", set, "--split", "1MB", dir_ + "/old"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string index = test::ReadFileText(set), block = test::ReadFileText(set + "0");

  ASSERT_TRUE(std::filesystem::create_directories(dir_ + "/src"));
  test::WriteFile(dir_ + "/src/big.bin", AsBytes(noise(2500 << 10, 4)));
  Outcome o = test::RunQarc({"create", "-o", set, "--split", "1MB", dir_ + "/src"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("Writing block: s.qarc1 (1048576 bytes)\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.err, "\nAn unexpected error occurred during creation: write " + set + "1: no space left on device\n");
  EXPECT_EQ(test::ListTree(mnt_), (std::set<std::string>{"s.qarc", "s.qarc0"}));
  EXPECT_EQ(test::ReadFileText(set), index);
  EXPECT_EQ(test::ReadFileText(set + "0"), block);
  Outcome restored = test::RunQarc({"extract", "-o", dir_ + "/restored", set});
  EXPECT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(test::ReadFileText(dir_ + "/restored/old/keep.txt"), "the older backup");
}

// Files that no longer fit fail one by one; those written before stay whole; a file being replaced keeps its old
// contents; no temporary file is left.
TEST_F(FileSystemFaultTest, ExtractIntoAFullFileSystem) {
  const std::string dest = mnt_ + "/out";
  ASSERT_TRUE(std::filesystem::create_directories(dest));
  test::WriteFile(dest + "/f4", AsBytes("old contents"));
  ArchiveBuilder b;
  b.global = true;
  for (char i = 1; i <= 4; ++i) b.AddFile(std::string("f") + char('0' + i), noise(100 << 10, unsigned(i)));
  const std::string archive = dir_ + "/a.qarc";
  test::WriteFile(archive, b.Container());

  Outcome o = test::RunQarc({"extract", "-o", dest, archive});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "Reading archive index...\n"
                   "Found 4 file entries. Grouping and starting extraction...\n"
                   "Extracting: f1 (1 chunk(s))\n"
                   "Extracting: f2 (1 chunk(s))\n"
                   "Extracting: f3 (1 chunk(s))\n"
                   "ERROR extracting f3: write " + dest + "/f3: no space left on device\n"
                   "Extracting: f4 (1 chunk(s))\n"
                   "ERROR extracting f4: write " + dest + "/f4: no space left on device\n"
                   "\nExtraction complete.\n");
  EXPECT_EQ(o.err, "Error: 2 of 4 file(s) could not be extracted.\n");
  EXPECT_EQ(test::ReadFileText(dest + "/f1"), noise(100 << 10, 1));
  EXPECT_EQ(test::ReadFileText(dest + "/f2"), noise(100 << 10, 2));
  EXPECT_EQ(test::ReadFileText(dest + "/f4"), "old contents");
  EXPECT_FALSE(test::HasTemporaryFile(mnt_));
}

// One small file out of a sealed archive larger than the destination's file system (the data block is too large
// for memory, so it is read where it lies): nothing but the file is written there.
TEST_F(FileSystemFaultTest, OneFileOutOfALargeSealedArchiveIntoASmallFileSystem) {
  const std::string big = noise(kDefaultSpillThreshold + (1 << 20), 7);
  for (bool global : {false, true}) {
    SCOPED_TRACE(global ? "global" : "per-file");
    ArchiveBuilder b;
    b.global = global;
    b.password = "pw";
    b.AddFile("big", big);
    b.AddFile("small", "the one wanted");
    const std::string archive = dir_ + "/a.qarc";
    test::WriteFile(archive, b.Container());
    const std::string dest = mnt_ + "/out";
    std::filesystem::remove_all(dest);
    Outcome o = test::RunQarc({"extract", "-p", "pw", "-o", dest, archive, "small"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.out, "Reading archive index...\n"
                     "Found 2 file entries. Grouping and starting extraction...\n"
                     "Extracting: small (1 chunk(s))\n"
                     "\nExtraction complete.\n");
    EXPECT_EQ(test::ReadFileText(dest + "/small"), "the one wanted");
    EXPECT_EQ(test::ListTree(mnt_), (std::set<std::string>{"out/", "out/small"}));
  }
}

// A read-only destination, existing or still to be made: every file fails with the platform's reason.
TEST_F(FileSystemFaultTest, ExtractIntoAReadOnlyFileSystem) {
  ASSERT_TRUE(std::filesystem::create_directories(mnt_ + "/made"));
  remountReadOnly();
  ArchiveBuilder b;
  b.AddFile("a", "alpha");
  b.AddFile("sub/b", "beta");
  const std::string archive = dir_ + "/a.qarc";
  test::WriteFile(archive, b.Container());
  struct Case {
    std::string dest, errorA, errorB;
  } cases[] = {
      {mnt_ + "/made", "open " + mnt_ + "/made/a: read-only file system",
       "mkdir " + mnt_ + "/made/sub: read-only file system"},
      {mnt_ + "/new", "mkdir " + mnt_ + "/new: read-only file system",
       "mkdir " + mnt_ + "/new: read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    Outcome o = test::RunQarc({"extract", "-o", c.dest, archive});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Reading archive index...\n"
                     "Found 2 file entries. Grouping and starting extraction...\n"
                     "Extracting: a (1 chunk(s))\n"
                     "ERROR extracting a: " + c.errorA + "\n"
                     "Extracting: sub/b (1 chunk(s))\n"
                     "ERROR extracting sub/b: " + c.errorB + "\n"
                     "\nExtraction complete.\n");
    EXPECT_EQ(o.err, "Error: 2 of 2 file(s) could not be extracted.\n");
  }
  EXPECT_EQ(test::ListTree(mnt_), (std::set<std::string>{"made/"}));

  // Creating into it fails at the first step.
  Outcome o = test::RunQarc({"create", "-o", mnt_ + "/x.qarc", archive});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "\nAn unexpected error occurred during creation: open " + mnt_ + "/x.qarc: read-only file system\n");
}

// A fault of the platform while files are checked fails the check: it is no damage of the archive. Here the global
// block decodes to more than is held in memory, and the scratch file beside the archive can't be made.
TEST_F(FileSystemFaultTest, TestWhoseScratchFileCantBeMade) {
  ArchiveBuilder b;
  b.global = true;
  b.AddFile("small", "fine");
  b.AddFile("zeros", std::string(kDefaultSpillThreshold + 1, '\0'));
  const std::string archive = mnt_ + "/a.qarc";
  test::WriteFile(archive, b.Container());
  remountReadOnly();
  Outcome o = test::RunQarc({"test", archive});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with("Error: open " + mnt_ + "/.qarc-")) << o.err;
  EXPECT_TRUE(o.err.ends_with(".spill: read-only file system\n")) << o.err;
}

}  // namespace
}  // namespace qarc
