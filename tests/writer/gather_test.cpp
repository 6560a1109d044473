#include "writer/gather.h"

#include <sys/stat.h>
#include <unistd.h>

#include "writer/create.h"
#include "writer_test_util.h"

namespace qarc {
namespace {

using testing::WriterTest;
using Pairs = std::vector<std::pair<std::string, std::string>>;

class GatherTest : public WriterTest {
 protected:
  Pairs Gather(const std::vector<std::string>& paths, std::string* printed = nullptr,
               const OutputFiles& output = {}) {
    std::ostringstream out;
    Pairs got;
    GatheredInputs gathered = gatherInputs(paths, out, output);
    for (auto& f : gathered.files) got.emplace_back(f.FullPath, f.RelativePath);
    unreadable_ = gathered.unreadable;
    if (printed) *printed = out.str();
    return got;
  }
  uint64_t unreadable_ = 0;  // of the last Gather
  void MakeTree() {
    Write("d/b.txt", "b");
    Write("d/a/z", "z");
    Write("d/a/y", "y");
    Write("d/A", "A");
    Write("d/_", "_");
    Mkdir("d/empty");
  }
};

TEST_F(GatherTest, WalksDepthFirstInByteOrderRelativeToTheParent) {
  MakeTree();
  const std::string d = P("d");
  EXPECT_EQ(Gather({d}), (Pairs{{d + "/A", "d/A"}, {d + "/_", "d/_"}, {d + "/a/y", "d/a/y"}, {d + "/a/z", "d/a/z"},
                               {d + "/b.txt", "d/b.txt"}}));
  // With a trailing separator the directory itself is the base.
  EXPECT_EQ(Gather({d + "/"}), (Pairs{{d + "/A", "A"}, {d + "/_", "_"}, {d + "/a/y", "a/y"}, {d + "/a/z", "a/z"},
                                      {d + "/b.txt", "b.txt"}}));
}

TEST_F(GatherTest, DotGivesPathsWithoutLeadingDot) {
  MakeTree();
  char old[4096];
  ASSERT_TRUE(::getcwd(old, sizeof old));
  ASSERT_EQ(::chdir(P("d/a").c_str()), 0);
  Pairs dot = Gather({"."});
  Pairs up = Gather({"../a"});
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(dot, (Pairs{{"y", "y"}, {"z", "z"}}));
  EXPECT_EQ(up, (Pairs{{"../a/y", "a/y"}, {"../a/z", "a/z"}}));
}

TEST_F(GatherTest, FilesByNameAndDuplicatesKeepCommandLineOrder) {
  MakeTree();
  Write("e/b.txt", "other b");
  EXPECT_EQ(Gather({P("d/b.txt"), P("e/b.txt"), P("d/a"), P("d/a/y")}),
            (Pairs{{P("d/b.txt"), "b.txt"},
                   {P("e/b.txt"), "b.txt"},
                   {P("d/a/y"), "a/y"},
                   {P("d/a/z"), "a/z"},
                   {P("d/a/y"), "y"}}));
}

TEST_F(GatherTest, LinksAreEntriesOfTheirOwnAndNeverFollowedInAWalk) {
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
  ::chmod(P("locked").c_str(), 0);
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
  ::chmod(P("d/b").c_str(), 0);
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
  Symlink(P("d/a.qarc"), "d/c_link");
  OutputFiles output{.path = P("d/a.qarc"), .split = true};
  output.AddExisting(P("d/a.qarc"));
  std::string printed;
  EXPECT_EQ(Gather({P("d"), P("d/../d/a.qarc")}, &printed, output),
            (Pairs{{P("d/a.qarc1x"), "d/a.qarc1x"}, {P("d/b"), "d/b"}}));
  const auto skipped = [](const std::string& p) {
    return "Warning: Input path '" + p + "' is the output archive and will be skipped.\n";
  };
  EXPECT_EQ(printed, skipped(P("d/a.qarc")) + skipped(P("d/a.qarc0")) + skipped(P("d/c_link")) +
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
