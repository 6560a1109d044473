#include "cli/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace qarc {
namespace {

TEST(ProgressTextTest, KnownLines) {
  struct Case {
    uint64_t done, total;
    int64_t elapsedMs;
    const char* want;
  } cases[] = {
      {0, 0, 0, "  0 B / 0 B  100%"},
      {512, 2048, 100, "  512 B / 2.0 KiB   25%"},  // too early for a rate
      {50ull << 20, 100ull << 20, 2000, "  50.0 MiB / 100.0 MiB   50%  25.0 MiB/s  0:02 left"},
      {1ull << 30, 1ull << 30, 4000, "  1.0 GiB / 1.0 GiB  100%  256.0 MiB/s"},
      {1ull << 20, 4000ull << 20, 1000, "  1.0 MiB / 3.9 GiB    0%  1.0 MiB/s  1:06:39 left"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgressText(c.done, c.total, c.elapsedMs), c.want) << c.want;
}

// The line is drawn at Begin, then at most every 200 ms; Clear erases it once; End leaves nothing shown.
TEST(ProgressLineTest, RedrawsAtMostFiveTimesASecond) {
  std::vector<std::string> writes;
  int64_t now = 1000;
  ProgressLine line([&](std::string_view b) { writes.emplace_back(b); }, [&] { return now; });
  line.Advance(5);  // before Begin: nothing
  EXPECT_TRUE(writes.empty());
  line.Begin(100);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], "\r\033[K  0 B / 100 B    0%");
  now += 100;
  line.Advance(10);
  EXPECT_EQ(writes.size(), 1u);
  now += 100;
  line.Advance(10);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1], "\r\033[K  20 B / 100 B   20%");
  line.Clear();
  line.Clear();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[2], "\r\033[K");
  line.Advance(1);  // drawn again at once after a clear
  EXPECT_EQ(writes.size(), 4u);
  line.End();
  EXPECT_EQ(writes.back(), "\r\033[K");
  const size_t count = writes.size();
  line.Advance(1);
  EXPECT_EQ(writes.size(), count);
}

using ConsoleTest = test::ScratchTest;

// Standard output that is not a terminal is held across flushes; anything on standard error writes it out first,
// so a shared log keeps the order. On a terminal each flush writes.
TEST_F(ConsoleTest, OutputIsHeldUntilStandardErrorOrTheEnd) {
  for (bool terminal : {false, true}) {
    const std::string log = path(terminal ? "tty.log" : "file.log");
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    {
      Console console({.outFd = fd, .errFd = fd, .outIsTerminal = terminal, .errIsTerminal = false, .clockMs = {}});
      console.Out() << "one\n" << std::flush;
      EXPECT_EQ(test::ReadFileText(log), terminal ? "one\n" : "") << terminal;
      console.Err() << "warning\n";
      EXPECT_EQ(test::ReadFileText(log), "one\nwarning\n") << terminal;
      console.Out() << "two\n" << std::flush;
      console.Out() << std::string(100000, 'x');  // more than a block: written as it fills
      EXPECT_GE(test::ReadFileText(log).size(), 65536u) << terminal;
    }
    EXPECT_EQ(test::ReadFileText(log), "one\nwarning\ntwo\n" + std::string(100000, 'x')) << terminal;
    ::close(fd);
  }
}

// The progress line is erased before a line reaches the terminal, and comes back on the next report.
TEST_F(ConsoleTest, TheProgressLineGivesWayToOtherLines) {
  const std::string log = path("tty.log");
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  int64_t now = 0;
  {
    Console console({.outFd = fd, .errFd = fd, .outIsTerminal = true, .errIsTerminal = true,
                     .clockMs = [&] { return now; }});
    console.Progress().Begin(10);
    console.Out() << "Adding: a\n" << std::flush;
    console.Progress().Advance(10);
    console.Err() << "Warning: w\n";
    console.Progress().End();
  }
  ::close(fd);
  EXPECT_EQ(test::ReadFileText(log),
            "\r\033[K  0 B / 10 B    0%\r\033[KAdding: a\n\r\033[K  10 B / 10 B  100%\r\033[KWarning: w\n");
}

}  // namespace
}  // namespace qarc
