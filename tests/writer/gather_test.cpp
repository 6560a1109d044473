#include "writer/gather.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <filesystem>

#include "writer/create.h"
#include "writer_test_util.h"

namespace qarc {
namespace {

using testing::WriterTest;
using Pairs = std::vector<std::pair<std::string, std::string>>;

class GatherTest : public WriterTest {
 protected:
  Pairs Gather(const std::vector<std::string>& paths, std::string* printed = nullptr,
               const OutputFiles& output = {}, const std::vector<std::string>& exclude = {}) {
    std::ostringstream out;
    Pairs got;
    GatheredInputs gathered = gatherInputs(paths, out, output, exclude);
    for (auto& f : gathered.files) got.emplace_back(f.FullPath(), f.RelativePath());
    unreadable_ = gathered.unreadable;
    if (printed) *printed = out.str();
    return got;
  }
  uint64_t unreadable_ = 0;  // of the last Gather
  void MakeTree() {
    Write("d/b.txt", "b");
    Write("d/a/z", "z");
    Write("d/a/y", "y");
    Write("d/B", "B");  // not "A": beside "a" it would be the same name on Windows
    Write("d/_", "_");
    Mkdir("d/empty");
  }
};

TEST_F(GatherTest, WalksDepthFirstInByteOrderRelativeToTheParent) {
  MakeTree();
  const std::string d = P("d");
  EXPECT_EQ(Gather({d}), (Pairs{{d + "/B", "d/B"}, {d + "/_", "d/_"}, {d + "/a/y", "d/a/y"}, {d + "/a/z", "d/a/z"},
                               {d + "/b.txt", "d/b.txt"}}));
  // With a trailing separator the directory itself is the base.
  EXPECT_EQ(Gather({d + "/"}), (Pairs{{d + "/B", "B"}, {d + "/_", "_"}, {d + "/a/y", "a/y"}, {d + "/a/z", "a/z"},
                                      {d + "/b.txt", "b.txt"}}));
}

TEST(ExclusionTest, PatternsMatchAnElementOrATrailingRunOfElements) {
  using Patterns = std::vector<std::string>;
  struct Case {
    Patterns patterns;
    std::string path;
    bool excluded;
  } cases[] = {
      {{}, "a.o", false},
      {{"*.o"}, "a.o", true},
      {{"*.o"}, "src/deep/a.o", true},  // the last element
      {{"*.o"}, "src/a.oo", false},
      {{"build"}, "proj/build", true},
      {{"build"}, "proj/build/x.c", true},  // an element on the way
      {{"build"}, "proj/builder/x.c", false},
      {{"docs"}, "docs2/a", false},
#ifdef _WIN32
      {{"Build"}, "proj/build", true},  // letter case does not count there, as for the file system
      {{"proj\\*.tmp"}, "proj/a.tmp", true},  // nor does "\\" differ from "/"
#else
      {{"Build"}, "proj/build", false},  // letter case counts
#endif
      {{"proj/*.tmp"}, "proj/a.tmp", true},
      {{"proj/*.tmp"}, "proj/sub/a.tmp", false},  // "*" never crosses a "/"
      {{"proj/*.tmp"}, "other/proj/a.tmp", true},  // a trailing run of whole elements
      {{"oj/*.tmp"}, "other/proj/a.tmp", false},   // of whole elements only
      {{"proj"}, "other/proj/a.tmp", true},
      {{"/proj/a.tmp"}, "proj/a.tmp", false},       // an absolute pattern matches only an absolute path
      {{"*/*.tmp"}, "proj/a.tmp", true},
      {{"proj/sub"}, "proj/sub", true},  // a walk stops there, so nothing below is ever asked about
      {{"?.c"}, "x/y.c", true},
      {{"[ab].c"}, "b.c", true},
      {{"[!ab].c"}, "b.c", false},
#ifndef _WIN32
      {{"\\*"}, "*", true},  // a backslash quotes the next character
      {{"\\*"}, "x", false},
#endif
      {{"none", "*.c"}, "x/y.c", true},
      {{"*"}, ".hidden", true},  // a leading dot is matched like any character
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsExcluded(c.patterns, c.path), c.excluded) << ::testing::PrintToString(c.patterns) << " " << c.path;
}

// Excluded entries are left out without a word and change no count; an excluded directory is not walked.
TEST_F(GatherTest, ExcludedEntriesAreLeftOutSilentlyAndUnusedPatternsAreNamed) {
  MakeTree();
  const std::string d = P("d");
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> exclude;
    Pairs gathered;
    std::string printed = "";
  } cases[] = {
      {{d}, {"a"}, {{d + "/B", "d/B"}, {d + "/_", "d/_"}, {d + "/b.txt", "d/b.txt"}}},
      {{d}, {"d/a/y"}, {{d + "/B", "d/B"}, {d + "/_", "d/_"}, {d + "/a/z", "d/a/z"}, {d + "/b.txt", "d/b.txt"}}},
      {{d}, {"d/a"}, {{d + "/B", "d/B"}, {d + "/_", "d/_"}, {d + "/b.txt", "d/b.txt"}}},
      {{d}, {"*.txt", "_"}, {{d + "/B", "d/B"}, {d + "/a/y", "d/a/y"}, {d + "/a/z", "d/a/z"}}},
      {{d}, {"d"}, {}},
      // Relative to the directory itself: the stored paths hold no "d", and the root is not excluded.
      {{d + "/"}, {"d", "a"}, {{d + "/B", "B"}, {d + "/_", "_"}, {d + "/b.txt", "b.txt"}},
       "Warning: --exclude 'd' matched nothing.\n"},
      // A file named on the command line is stored under its base name; a pattern with "/" matches the path as
      // given, as far as whole elements go.
      {{P("d/b.txt"), P("d/B")}, {"*.txt"}, {{P("d/B"), "B"}}},
      {{P("d/b.txt")}, {"d/b.txt"}, {}},
      // The path as walked: elements above the stored path count for patterns with "/".
      {{d + "/"}, {"d/a"}, {{d + "/B", "B"}, {d + "/_", "_"}, {d + "/b.txt", "b.txt"}}},
      {{d}, {"d/*"}, {}},
      {{d}, {"a/*"}, {{d + "/B", "d/B"}, {d + "/_", "d/_"}, {d + "/b.txt", "d/b.txt"}}},
      // An absolute pattern matches the real path.
      {{d}, {std::filesystem::weakly_canonical(test::nativePath(P("d/a/z"))).generic_string()},
       {{d + "/B", "d/B"}, {d + "/_", "d/_"}, {d + "/a/y", "d/a/y"}, {d + "/b.txt", "d/b.txt"}}},
      {{d}, {"d/none", "/nowhere/*"}, {{d + "/B", "d/B"}, {d + "/_", "d/_"}, {d + "/a/y", "d/a/y"},
                                        {d + "/a/z", "d/a/z"}, {d + "/b.txt", "d/b.txt"}},
       "Warning: --exclude 'd/none' matched nothing.\nWarning: --exclude '/nowhere/*' matched nothing.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.paths) + " " + ::testing::PrintToString(c.exclude));
    std::string printed;
    EXPECT_EQ(Gather(c.paths, &printed, {}, c.exclude), c.gathered);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(unreadable_, 0u);
  }

  // A path that is missing is still reported: exclusion leaves out what is there.
  std::string printed;
  EXPECT_EQ(Gather({P("missing")}, &printed, {}, {"missing"}), Pairs{});
  EXPECT_EQ(printed, "Warning: Input path '" + P("missing") + "' does not exist and will be skipped.\n"
                     "Warning: --exclude 'missing' matched nothing.\n");
  EXPECT_EQ(unreadable_, 1u);
}

// A directory chain whose full path is longer than the platform allows can't be walked, even by root; excluded, it
// is never looked at.
TEST_F(GatherTest, AnExcludedDirectoryIsNotWalked) {
#ifdef _WIN32
  GTEST_SKIP() << "PATH_MAX is POSIX's: Windows paths are read through \\\\?\\ without that limit";
#else
  Write("d/a.txt", "a");
  const std::string element(200, 'x');
  int fd = ::open(P("d").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::mkdirat(fd, "deep", 0755), 0);
  int at = ::openat(fd, "deep", O_RDONLY | O_DIRECTORY);
  ::close(fd);
  ASSERT_GE(at, 0);
  for (int i = 0; i < 24; ++i) {  // 24 * 201 bytes: beyond PATH_MAX (4096)
    ASSERT_EQ(::mkdirat(at, element.c_str(), 0755), 0);
    int next = ::openat(at, element.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(at);
    ASSERT_GE(next, 0);
    at = next;
  }
  ::close(at);

  std::string printed;
  EXPECT_EQ(Gather({P("d")}, &printed), (Pairs{{P("d/a.txt"), "d/a.txt"}}));
  EXPECT_NE(printed.find("file name too long"), std::string::npos) << printed;
  EXPECT_EQ(unreadable_, 1u);
  EXPECT_EQ(Gather({P("d")}, &printed, {}, {"deep"}), (Pairs{{P("d/a.txt"), "d/a.txt"}}));
  EXPECT_EQ(printed, "");
  EXPECT_EQ(unreadable_, 0u);

  // Taken apart from the bottom, relative to descriptors again, so the scratch directory can go.
  for (int depth = 24; depth >= 0; --depth) {
    int parent = ::open(P("d").c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < depth; ++i) {
      int next = ::openat(parent, i == 0 ? "deep" : element.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(parent);
      parent = next;
    }
    ASSERT_EQ(::unlinkat(parent, depth == 0 ? "deep" : element.c_str(), AT_REMOVEDIR), 0);
    ::close(parent);
  }
#endif
}

TEST_F(GatherTest, DotGivesPathsWithoutLeadingDot) {
  MakeTree();
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(test::nativePath(P("d/a")));
  Pairs dot = Gather({"."});
  Pairs up = Gather({"../a"});
  std::filesystem::current_path(old);
  EXPECT_EQ(dot, (Pairs{{"y", "y"}, {"z", "z"}}));
  EXPECT_EQ(up, (Pairs{{"../a/y", "a/y"}, {"../a/z", "a/z"}}));
}

// An input whose stored paths would begin with ".." is stored under the name it resolves to, with a warning: every
// stored path extracts inside a destination.
TEST_F(GatherTest, AnInputThatLeavesItsParentIsStoredUnderItsRealName) {
  MakeTree();
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(test::nativePath(P("d/a")));
  std::string printed, printedTwice;
  Pairs parent = Gather({".."}, &printed);
  Pairs twice = Gather({"../a/.."}, &printedTwice);
  std::filesystem::current_path(old);
  const std::string real = fs::RealPath(P("d"));
  const Pairs expected = {{real + "/B", "d/B"}, {real + "/_", "d/_"}, {real + "/a/y", "d/a/y"},
                          {real + "/a/z", "d/a/z"}, {real + "/b.txt", "d/b.txt"}};
  EXPECT_EQ(parent, expected);
  EXPECT_EQ(twice, expected);
  EXPECT_EQ(printed, "Warning: Input path '..' is stored under its real name 'd' (a stored path must stay inside the "
                     "destination).\n");
  EXPECT_EQ(unreadable_, 0u);
}

TEST_F(GatherTest, FilesByNameKeepCommandLineOrder) {
  MakeTree();
  EXPECT_EQ(Gather({P("d/b.txt"), P("d/a"), P("d/a/y")}),
            (Pairs{{P("d/b.txt"), "b.txt"}, {P("d/a/y"), "a/y"}, {P("d/a/z"), "a/z"}, {P("d/a/y"), "y"}}));
  EXPECT_EQ(unreadable_, 0u);
}

// Two inputs that give one stored path would leave only the later file on extraction: the first one is kept.
TEST_F(GatherTest, AStoredPathIsNeverListedTwice) {
  MakeTree();
  Write("e/b.txt", "other b");
  Write("x/a/y", "other y");
  Write("x/a/new", "new");
  std::string printed;
  EXPECT_EQ(Gather({P("d/b.txt"), P("e/b.txt"), P("d/a"), P("x/a"), P("d/b.txt")}, &printed),
            (Pairs{{P("d/b.txt"), "b.txt"}, {P("d/a/y"), "a/y"}, {P("d/a/z"), "a/z"}, {P("x/a/new"), "a/new"}}));
  EXPECT_EQ(unreadable_, 3u);
  EXPECT_EQ(printed, "Warning: Input paths '" + P("d/b.txt") + "' and '" + P("e/b.txt") +
                         "' both hold b.txt; the one in '" + P("e/b.txt") +
                         "' is skipped (archive such trees from a common parent).\n"
                         "Warning: Input paths '" + P("d/a") + "' and '" + P("x/a") + "' both hold a/y; the one in '" +
                         P("x/a") + "' is skipped (archive such trees from a common parent).\n"
                         "Warning: Input paths '" + P("d/b.txt") + "' and '" + P("d/b.txt") +
                         "' both hold b.txt; the one in '" + P("d/b.txt") +
                         "' is skipped (archive such trees from a common parent).\n");
}

// Past the first few hundred entries the table of stored paths has grown several times: a path stored twice is
// still found, and every other entry still listed.
TEST_F(GatherTest, AStoredPathIsFoundAmongManyListed) {
  for (int i = 0; i < 300; ++i) Write("d/f" + std::to_string(i), "x");
  Write("e/d/f150", "other");
  Write("e/d/new", "new");
  std::string printed;
  const Pairs got = Gather({P("d"), P("e/d")}, &printed);
  ASSERT_EQ(got.size(), 301u);
  EXPECT_EQ(got.back(), (std::pair<std::string, std::string>{P("e/d/new"), "d/new"}));
  EXPECT_EQ(unreadable_, 1u);
  EXPECT_NE(printed.find("both hold d/f150;"), std::string::npos) << printed;
}

// Both paths of a file in one piece: the stored one as the full one's tail, or after it when it is not.
TEST(FileToProcessTest, HoldsBothPathsWhetherOrNotOneEndsTheOther) {
  const std::pair<std::string, std::string> rows[] = {
      {"/work/tree/src/main.c", "tree/src/main.c"},
      {"a.txt", "a.txt"},
      {"dir/", ""},
      {"/tmp/real/name", "other/stored/path"},
      {"short", "a much longer stored path than the full one"},
  };
  for (const auto& [full, relative] : rows) {
    FileToProcess f(full, relative);
    EXPECT_EQ(f.FullPath(), full);
    EXPECT_EQ(f.RelativePath(), relative);
    const FileToProcess copy = f;
    EXPECT_EQ(copy.RelativePath(), relative);
    f.ReleasePaths();
    EXPECT_EQ(f.FullPath(), "");
    EXPECT_EQ(f.RelativePath(), "");
  }
}

TEST_F(GatherTest, LinksAreEntriesOfTheirOwnAndNeverFollowedInAWalk) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX symbolic links";
#endif
  Write("t/file", "content");
  Mkdir("t/sub");
  Write("t/sub/inner", "x");
  Mkdir("w");
  Symlink(P("t/file"), "w/to_file");
  Symlink(P("t/sub"), "w/to_dir");
  Symlink(P("nowhere"), "w/dangling");
  Symlink(P("t/sub"), "linkdir");
  EXPECT_EQ(Gather({P("w")}),
            (Pairs{{P("w/dangling"), "w/dangling"}, {P("w/to_dir"), "w/to_dir"}, {P("w/to_file"), "w/to_file"}}));
  // An input that is a link to a directory is one non-directory entry named after the link.
  EXPECT_EQ(Gather({P("linkdir")}), (Pairs{{P("linkdir"), "linkdir"}}));
}

TEST_F(GatherTest, MissingAndInaccessiblePathsAreSkippedWithAWarning) {
  Write("f", "x");
  std::string printed;
  EXPECT_EQ(Gather({P("missing"), P("f"), P("f/below")}, &printed), (Pairs{{P("f"), "f"}}));
  EXPECT_EQ(printed, "Warning: Input path '" + P("missing") + "' does not exist and will be skipped.\n" +
                         "Warning: Input path '" + P("f/below") + "' does not exist and will be skipped.\n");
  EXPECT_EQ(unreadable_, 2u);
  if (!PermissionsApply()) GTEST_SKIP() << "running as root: permission bits do not apply";
  Mkdir("locked");
  Write("locked/in", "x");
  std::filesystem::permissions(P("locked"), std::filesystem::perms::none);
  EXPECT_EQ(Gather({P("locked/in"), P("f")}, &printed), (Pairs{{P("f"), "f"}}));
  EXPECT_EQ(printed, "Warning: Input path '" + P("locked/in") + "' can't be accessed (stat " + P("locked/in") +
                         ": permission denied) and will be skipped.\n");
  EXPECT_EQ(unreadable_, 1u);
}

TEST_F(GatherTest, AnUnlistableDirectoryIsReportedAndTheWalkGoesOn) {
  if (!PermissionsApply()) GTEST_SKIP() << "running as root: permission bits do not apply";
  Write("d/a.txt", "a");
  Write("d/b/inner", "i");
  Write("d/c.txt", "c");
  Write("e/x", "x");
  std::filesystem::permissions(P("d/b"), std::filesystem::perms::none);
  std::string printed;
  EXPECT_EQ(Gather({P("d"), P("e")}, &printed),
            (Pairs{{P("d/a.txt"), "d/a.txt"}, {P("d/c.txt"), "d/c.txt"}, {P("e/x"), "e/x"}}));
  EXPECT_EQ(printed, "Warning: Failed to read file " + P("d/b") + ": open " + P("d/b") + ": permission denied\n");
  EXPECT_EQ(unreadable_, 1u);
}

// The output container, its temporary file and (for a split set) its data blocks are never inputs, whatever path
// reaches them; other files named like them are.
TEST_F(GatherTest, TheOutputIsNeverAnInput) {
  Write("d/a.qarc", "old archive");
  Write("d/a.qarc0", "old block");
  Write("d/a.qarc1x", "not a block");
  Write("d/b", "b");
#ifndef _WIN32
  Symlink(P("d/a.qarc"), "d/c_link");  // a POSIX link reaches the output by another name
#endif
  OutputFiles output{.path = P("d/a.qarc"), .split = true};
  output.AddExisting(P("d/a.qarc"));
  std::string printed;
  EXPECT_EQ(Gather({P("d"), P("d/../d/a.qarc")}, &printed, output),
            (Pairs{{P("d/a.qarc1x"), "d/a.qarc1x"}, {P("d/b"), "d/b"}}));
  const auto skipped = [](const std::string& p) {
    return "Warning: Input path '" + p + "' is the output archive and will be skipped.\n";
  };
#ifdef _WIN32
  const std::string viaLink;
#else
  const std::string viaLink = skipped(P("d/c_link"));
#endif
  // Entries of the walk as messages show paths, the second input as given.
  EXPECT_EQ(printed, skipped(fs::Shown(P("d/a.qarc"))) + skipped(fs::Shown(P("d/a.qarc0"))) + viaLink +
                         skipped(P("d/../d/a.qarc")));
  EXPECT_EQ(unreadable_, 0u);
}

TEST_F(GatherTest, NothingGatheredIsAnError) {
  Mkdir("empty/sub");
  std::ostringstream out;
  auto s = CreateQARCArchive(P("out.qarc"), {P("missing"), P("empty")}, Config{}, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no valid files found in the input paths");
  EXPECT_EQ(out.str(), "Warning: Input path '" + P("missing") + "' does not exist and will be skipped.\n");
  EXPECT_EQ(Ls(), (std::vector<std::string>{"empty"}));
}

}  // namespace
}  // namespace qarc
