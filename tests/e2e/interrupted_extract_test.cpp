// An extraction that is interrupted, or whose standard output is closed, through the built binary: an interrupt
// leaves no file behind and exits with 128 + the signal; a closed output drops the lines and restores everything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <string>

#include "test_util.h"

namespace qarc {
namespace {

using test::Outcome;

std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> files;
  for (const std::string& p : test::ListTree(dir))
    if (p.back() != '/') files.insert(p);
  return files;
}

class InterruptedExtractTest : public test::ScratchTest {};

// A large file goes through a temporary file; the held build stops once that file is registered, and the signal
// finds the run there whatever the machine's load. The small file before it was finished and stays; nothing
// unfinished remains, and the progress line shown meanwhile is erased.
TEST_F(InterruptedExtractTest, EachSignalLeavesNoUnfinishedFile) {
  test::WriteFileMakingDirs(path("in/a-small"), "small");
  {
    int fd = ::open(path("in/b-huge").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(64) << 20), 0);  // zeros, above the size written through a temporary file
    ::close(fd);
  }
  const std::string archive = path("a.qarc");
  Outcome made = test::RunQarc({"create", "-o", archive, path("in")});
  ASSERT_EQ(made.status, 0) << made.err;

  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string dest = path("out" + std::to_string(sig));
    test::RunOptions options;
    options.holdAt = ".qarc-";
    options.whileRunning = [&](pid_t pid) {
      while (!test::HasTemporaryFile(dest) && test::StillRunning(pid)) ::usleep(1000);
      ::kill(pid, sig);
    };
    Outcome o = test::RunQarc({"extract", "--progress", "-o", dest, archive}, options);
    EXPECT_EQ(o.status, 128 + sig) << sig;
    const std::string erase = "\r\033[K";
    EXPECT_TRUE(o.err.size() > erase.size() && o.err.ends_with(erase)) << ::testing::PrintToString(o.err);
    EXPECT_EQ(o.signal, 0) << sig;
    EXPECT_EQ(filesIn(dest), (std::set<std::string>{"in/a-small"})) << sig;
  }
}

// A closed standard output drops the lines, never the work.
TEST_F(InterruptedExtractTest, AClosedStandardOutputStillRestoresEverything) {
  for (int i = 0; i < 200; ++i) test::WriteFileMakingDirs(path("in/f" + std::to_string(i)), std::string(i, 'x'));
  const std::string archive = path("a.qarc");
  ASSERT_EQ(test::RunQarc({"create", "-o", archive, path("in")}).status, 0);
  Outcome o = test::RunQarc({"extract", "-o", path("out"), archive}, {.closedStdout = true});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.signal, 0);
  EXPECT_EQ(filesIn(path("out")).size(), 200u);
  EXPECT_EQ(test::ReadFileText(path("out/in/f199")), std::string(199, 'x'));
}

}  // namespace
}  // namespace qarc
