// `create` through the built binary never reports a backup it did not make: every case gives its exit status, the
// lines on each stream and what the archive holds afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/fs.h"
#include "test_util.h"

namespace qarc {
namespace {

using test::Outcome;

const std::string kPartial = "Error: 1 input(s) could not be read; the archive holds the rest.\n";

#ifndef _WIN32
bool runningAsRoot() { return ::geteuid() == 0; }
#endif

// The permission bits of `path` as our file layer reports them (0666 or 0444 on Windows).
uint32_t modeOf(const std::string& path) {
  auto info = fs::Stat(path);
  return info ? info->mode & 07777 : 0;
}

void setMode(const std::string& path, uint32_t mode) {
  std::filesystem::permissions(test::nativePath(path), std::filesystem::perms(mode),
                               std::filesystem::perm_options::replace);
}

class HonestCreateTest : public test::ScratchTest {
 protected:
  // The entries of `archive` as extraction restores them (regular files only, relative to a fresh directory).
  std::set<std::string> restored(const std::string& archive, const std::vector<std::string>& options = {}) {
    const std::string dest = path("restored" + std::to_string(++extractions_));
    std::vector<std::string> args = {"extract", "-o", dest};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(archive);
    Outcome o = test::RunQarc(args);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    std::set<std::string> files;
    for (const std::string& p : test::ListTree(dest))
      if (p.back() != '/') files.insert(p);
    return files;
  }
  std::string successLine(const std::string& archive) { return "\nFile '" + archive + "' created successfully.\n"; }

  int extractions_ = 0;
};

// A Latin-1 name is never stored; the rest of the tree is, and the run says the backup is partial.
TEST_F(HonestCreateTest, ANameThatIsNotUtf8IsSkippedAndCounted) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows names are UTF-16: a Latin-1 byte can't be written into one";
#else
  test::WriteFileMakingDirs(path("in/ok.txt"), "ok");
  test::WriteFile(path("in/caf\xe9.txt"), "latin-1");
  const std::string archive = path("a.qarc");
  Outcome o = test::RunQarc({"create", "-o", archive, path("in")});
  EXPECT_EQ(o.status, 1);
  // The name is shown escaped, as list shows names.
  EXPECT_EQ(o.out, "Collecting files and preparing data...\nAdding: \"in/caf\\xe9.txt\"\nWarning: Failed to read "
                   "file \"" + path("in/caf\\xe9.txt") + "\": file name is not valid UTF-8\nAdding: in/ok.txt\n" +
                       successLine(archive));
  EXPECT_EQ(o.err, kPartial);
  EXPECT_EQ(restored(archive), (std::set<std::string>{"in/ok.txt"}));
#endif
}

// One unreadable directory no longer ends the walk: its siblings, before and after, are stored.
TEST_F(HonestCreateTest, AnUnlistableDirectoryBesideReadableSiblings) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX permission bits: on Windows a directory's mode does not keep its owner out";
#else
  if (runningAsRoot()) GTEST_SKIP() << "running as root: permission bits do not apply";
  test::WriteFileMakingDirs(path("in/a.txt"), "a");
  test::WriteFileMakingDirs(path("in/b/inner"), "i");
  test::WriteFileMakingDirs(path("in/c.txt"), "c");
  ASSERT_EQ(::chmod(path("in/b").c_str(), 0), 0);
  const std::string archive = path("a.qarc");
  Outcome o = test::RunQarc({"create", "-o", archive, path("in")});
  ::chmod(path("in/b").c_str(), 0755);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "Warning: Failed to read file " + path("in/b") + ": open " + path("in/b") +
                       ": permission denied\nCollecting files and preparing data...\nAdding: in/a.txt\n"
                       "Adding: in/c.txt\n" + successLine(archive));
  EXPECT_EQ(o.err, kPartial);
  EXPECT_EQ(restored(archive), (std::set<std::string>{"in/a.txt", "in/c.txt"}));
#endif
}

// The same with a path longer than the platform allows, which fails even for root: a directory chain built
// relative to its parent descriptors, so that its full path exceeds PATH_MAX.
TEST_F(HonestCreateTest, APathTooLongBesideReadableSiblings) {
#ifdef _WIN32
  GTEST_SKIP() << "PATH_MAX is POSIX's: Windows paths are read through \\\\?\\ without that limit";
#else
  test::WriteFileMakingDirs(path("in/a.txt"), "a");
  test::WriteFileMakingDirs(path("in/z.txt"), "z");
  const std::string element(200, 'd');
  int fd = ::open(path("in").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string deep = path("in");
  for (int i = 0; i < 24; ++i) {  // 24 * 201 bytes: beyond PATH_MAX (4096)
    ASSERT_EQ(::mkdirat(fd, element.c_str(), 0755), 0);
    int next = ::openat(fd, element.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    deep += "/" + element;
  }
  ::close(fd);
  const std::string archive = path("a.qarc");
  Outcome o = test::RunQarc({"create", "-o", archive, path("in")});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("Warning: Failed to read file " + path("in/") + element), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(": file name too long\nCollecting files and preparing data...\nAdding: in/a.txt\n"
                       "Adding: in/z.txt\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.err, kPartial);
  EXPECT_EQ(restored(archive), (std::set<std::string>{"in/a.txt", "in/z.txt"}));
  // Taken apart from the bottom, relative to descriptors again, so the scratch directory can go.
  for (int depth = 24; depth > 0; --depth) {
    int parent = ::open(path("in").c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < depth - 1; ++i) {
      int next = ::openat(parent, element.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(parent);
      parent = next;
    }
    ASSERT_EQ(::unlinkat(parent, element.c_str(), AT_REMOVEDIR), 0);
    ::close(parent);
  }
#endif
}

TEST_F(HonestCreateTest, AMissingInputBesideAPresentOne) {
  test::WriteFile(path("here.txt"), "here");
  const std::string archive = path("a.qarc");
  Outcome o = test::RunQarc({"create", "-o", archive, path("gone"), path("here.txt")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "Warning: Input path '" + path("gone") +
                       "' does not exist and will be skipped.\nCollecting files and preparing data...\n"
                       "Adding: here.txt\n" + successLine(archive));
  EXPECT_EQ(o.err, kPartial);
  EXPECT_EQ(restored(archive), (std::set<std::string>{"here.txt"}));
}

// Two trees with the same last element: the second's files under an already stored path are not stored (they
// would replace the first's on extraction); its other files are.
TEST_F(HonestCreateTest, TwinInputsKeepTheFirstAndReportTheSecond) {
  test::WriteFileMakingDirs(path("a/docs/readme"), "alice");
  test::WriteFileMakingDirs(path("b/docs/readme"), "bob");
  test::WriteFile(path("b/docs/only-b"), "b");
  const std::string archive = path("dup.qarc");
  Outcome o = test::RunQarc({"create", "-o", archive, path("a/docs"), path("b/docs")});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("Warning: Input paths '" + path("a/docs") + "' and '" + path("b/docs") +
                       "' both hold docs/readme; the one in '" + path("b/docs") +
                       "' is skipped (archive such trees from a common parent).\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.err, kPartial);
  EXPECT_EQ(restored(archive), (std::set<std::string>{"docs/only-b", "docs/readme"}));
  EXPECT_EQ(test::ReadFileText(path("restored1/docs/readme")), "alice");
}

// One name is one line: a newline in a name is escaped wherever a path is printed.
TEST_F(HonestCreateTest, ANameWithANewlineIsEscapedInEveryLine) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows names can't hold a newline";
#endif
  test::WriteFileMakingDirs(path("nl/new\nline.txt"), "x");
  const std::string archive = path("o\nut.qarc");
  Outcome o = test::RunQarc({"create", "-o", archive, path("nl"), path("miss\ning")});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("Warning: Input path '\"" + path("miss\\ning") + "\"' does not exist"), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("\nAdding: \"nl/new\\nline.txt\"\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\nFile '\"" + path("o\\nut.qarc") + "\"' created successfully.\n"), std::string::npos)
      << o.out;
  Outcome x = test::RunQarc({"extract", "-o", path("x"), archive});
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_NE(x.out.find("Extracting: \"nl/new\\nline.txt\" (1 chunk(s))\n"), std::string::npos) << x.out;
  Outcome l = test::RunQarc({"list", archive});
  EXPECT_NE(l.out.find(" \"nl/new\\nline.txt\"\n"), std::string::npos) << l.out;
}

// Kinds the format can't hold keep their warning and change no status.
TEST_F(HonestCreateTest, LinksToDirectoriesAndDanglingLinksChangeNoStatus) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX symbolic links";
#endif
  test::WriteFileMakingDirs(path("in/file"), "f");
  ASSERT_TRUE(std::filesystem::create_directories(path("elsewhere")));
  std::filesystem::create_symlink(path("elsewhere"), path("in/to_dir"));
  std::filesystem::create_symlink(path("nowhere"), path("in/dangling"));
  const std::string archive = path("a.qarc");
  Outcome o = test::RunQarc({"create", "-o", archive, path("in")});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Collecting files and preparing data...\nAdding: in/dangling\nWarning: Failed to read file " +
                       path("in/dangling") + ": open " + path("in/dangling") +
                       ": no such file or directory\nAdding: in/file\nAdding: in/to_dir\nWarning: Failed to read "
                       "file " + path("in/to_dir") + ": read " + path("in/to_dir") + ": is a directory\n" +
                       successLine(archive));
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(restored(archive), (std::set<std::string>{"in/file"}));
}

// Command lines that would silently change the meaning: status 2, the message alone, nothing written.
TEST_F(HonestCreateTest, CommandLinesThatWouldChangeTheMeaningAreRefused) {
  test::WriteFileMakingDirs(path("in/f"), "f");
  const std::string archive = path("a.qarc");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"create", "-o", archive, path("in"), "-p", "secret"}, "Error: option -p must come before the paths\n"},
      {{"create", "-o", archive, "-p", "", path("in")}, "Error: the password must not be empty\n"},
      {{"create", "-o", archive, "-fl", "51", path("in")}, "Error: --fec-level must be between 0 and 50 (got 51)\n"},
      {{"create", "-o", archive, "-fl", "-1", path("in")}, "Error: --fec-level must be between 0 and 50 (got -1)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Outcome o = test::RunQarc(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(test::ListTree(dir_), (std::set<std::string>{"in/", "in/f"}));
  }
  // An input named like an option stays reachable by another spelling.
  test::WriteFile(path("-p"), "named like an option");
  Outcome o = test::RunQarc({"create", "-o", "a.qarc", "in", "./-p"}, {.workDir = dir_});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(restored(archive), (std::set<std::string>{"in/f", "-p"}));
}

// The output inside its own input, again and again: the previous archive is never packed into the next, and the
// temporary file of the run is never an input either.
TEST_F(HonestCreateTest, TheOutputInsideItsInputDirectory) {
  test::WriteFileMakingDirs(path("d/f.txt"), "f");
  const std::string archive = path("d/self.qarc");
  Outcome first = test::RunQarc({"create", "-o", archive, path("d")});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Collecting files and preparing data...\nAdding: d/f.txt\n" + successLine(archive));
  Outcome again = test::RunQarc({"create", "-o", archive, path("d")});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Warning: Input path '" + fs::Shown(archive) +
                           "' is the output archive and will be skipped.\nCollecting files and preparing data...\n"
                           "Adding: d/f.txt\n" + successLine(archive));
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(restored(archive), (std::set<std::string>{"d/f.txt"}));
}

// `-o same.txt same.txt` used to replace the input with the archive: now there is nothing left to store.
TEST_F(HonestCreateTest, TheOutputEqualToAnInput) {
  test::WriteFile(path("same.txt"), "precious");
  Outcome o = test::RunQarc({"create", "-o", "same.txt", "./same.txt"}, {.workDir = dir_});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "Warning: Input path './same.txt' is the output archive and will be skipped.\n");
  EXPECT_EQ(o.err, "\nAn unexpected error occurred during creation: no valid files found in the input paths\n");
  EXPECT_EQ(test::ReadFileText(path("same.txt")), "precious");
  EXPECT_EQ(test::ListTree(dir_), (std::set<std::string>{"same.txt"}));
}

// An output that can't be written fails before any input is read: the missing input is not even reported, and
// nothing is collected.
TEST_F(HonestCreateTest, AnUnwritableOutputFailsBeforeTheInputsAreRead) {
  test::WriteFileMakingDirs(path("in/f"), "f");
  const std::string archive = path("missing/dir/x.qarc");
  Outcome o = test::RunQarc({"create", "-o", archive, "-cl", "19", path("in"), path("gone")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "\nAn unexpected error occurred during creation: open " + fs::Shown(archive) +
                       ": no such file or directory\n");
}

// A sealed split set whose blocks AES-GCM can't hold is refused before anything else.
TEST_F(HonestCreateTest, BlocksTooLargeToSealAreRefusedFirst) {
  test::WriteFileMakingDirs(path("in/f"), "f");
  Outcome o = test::RunQarc({"create", "-o", path("a.qarc"), "-p", "pw", "--split", "65536MB", path("in")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "\nAn unexpected error occurred during creation: a data block of 68719476736 bytes can't be "
                   "encrypted in one piece (AES-GCM allows at most 68719476704 bytes): use --split to write smaller "
                   "blocks\n");
  EXPECT_EQ(test::ListTree(dir_), (std::set<std::string>{"in/", "in/f"}));
}

// A replaced archive (and each replaced block of a split set) keeps the bits its owner gave it; a split set
// re-created with fewer blocks loses the stale ones.
TEST_F(HonestCreateTest, ReplacingKeepsTheModeAndDropsStaleBlocks) {
  std::string noise(3 << 20, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = char((i * 2654435761u) >> 13);
  test::WriteFileMakingDirs(path("in/big"), noise);
  const std::string archive = path("a.qarc");
  ASSERT_EQ(test::RunQarc({"create", "-o", archive, path("in")}).status, 0);
#ifdef _WIN32
  const uint32_t kept = 0444, keptBlock = 0444;  // the read-only attribute is the mode there
#else
  const uint32_t kept = 0600, keptBlock = 0640;
#endif
  setMode(archive, kept);
  Outcome o = test::RunQarc({"create", "-o", archive, path("in")});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(modeOf(archive), kept);

  const std::string set = path("s.qarc");
  ASSERT_EQ(test::RunQarc({"create", "-o", set, "-gc", "-cl", "1", "--split", "1MB", path("in")}).status, 0);
  ASSERT_TRUE(std::filesystem::exists(set + "2"));
  setMode(set + "0", keptBlock);
  test::WriteFile(path("in/big"), "small now");
  o = test::RunQarc({"create", "-o", set, "--split", "1MB", path("in")});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(modeOf(set + "0"), keptBlock);
  EXPECT_FALSE(std::filesystem::exists(set + "1"));
  EXPECT_FALSE(std::filesystem::exists(set + "2"));
  EXPECT_EQ(restored(set), (std::set<std::string>{"in/big"}));
  EXPECT_FALSE(test::HasTemporaryFile(dir_));
}

// SIGTERM during a create: the temporary file goes, the status is 128 + 15. The held build stops once its
// temporary file is registered (it is made before any input is read), so the signal always finds the run there.
TEST_F(HonestCreateTest, ASignalDuringCreateLeavesNoTemporaryFile) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX signals (Ctrl+C under Wine is not tested)";
#else
  test::WriteFileMakingDirs(path("in/f"), "f");
  ASSERT_TRUE(std::filesystem::create_directories(path("out")));
  test::RunOptions options;
  options.holdAt = ".qarc-";
  options.whileRunning = [&](pid_t pid) {
    while (!test::HasTemporaryFile(path("out")) && test::StillRunning(pid)) ::usleep(1000);
    ::kill(pid, SIGTERM);
  };
  Outcome o = test::RunQarc({"create", "-o", path("out/a.qarc"), "-gc", path("in")}, options);
  EXPECT_EQ(o.status, 128 + SIGTERM) << o.err;
  EXPECT_EQ(o.signal, 0);
  EXPECT_EQ(test::ListTree(path("out")), (std::set<std::string>{}));
#endif
}

// A closed standard output drops the lines, never the work.
TEST_F(HonestCreateTest, AClosedStandardOutputStillGivesTheArchive) {
  test::WriteFileMakingDirs(path("in/f"), "f");
  const std::string archive = path("a.qarc");
  Outcome o = test::RunQarc({"create", "-o", archive, path("in")}, {.closedStdout = true});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.signal, 0);
  EXPECT_EQ(restored(archive), (std::set<std::string>{"in/f"}));
}

}  // namespace
}  // namespace qarc
