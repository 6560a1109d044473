// The binary on a pseudo-terminal: the password prompt (no echo, asked twice for create, asked for a sealed archive
// when none is given) and the progress line on standard error.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "test_util.h"

namespace qarc {
namespace {

struct TerminalRun {
  std::string transcript;  // everything the terminal showed, standard output and error together
  int status = -1;
  bool started = false;    // false when the machine offers no pseudo-terminal
};

// Runs the binary with a pseudo-terminal as its standard streams and controlling terminal. Each time the
// transcript ends with the next prompt of `answers`, its answer is typed.
// `beforeAnswer(master, pid)` runs before each answer is typed.
TerminalRun runOnTerminal(const std::vector<std::string>& args,
                          std::vector<std::pair<std::string, std::string>> answers = {},
                          const std::function<void(int, pid_t)>& beforeAnswer = {}) {
  TerminalRun run;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return run;
  run.started = true;
  if (pid == 0) {
    std::vector<std::string> copies = {QARC_BINARY};
    copies.insert(copies.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  size_t next = 0;
  for (;;) {
    struct pollfd p {master, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;  // a hung child: give up (the assertions then fail)
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    run.transcript.append(buf, size_t(n));
    if (next < answers.size() && run.transcript.ends_with(answers[next].first)) {
      if (beforeAnswer) beforeAnswer(master, pid);
      const std::string line = answers[next++].second + "\n";
      (void)!::write(master, line.data(), line.size());
    }
  }
  ::close(master);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  if (WIFEXITED(ws)) run.status = WEXITSTATUS(ws);
  return run;
}

class TerminalTest : public test::ScratchTest {
 protected:
  void SetUp() override {
    test::ScratchTest::SetUp();
    test::WriteFileMakingDirs(path("in/f.txt"), "hello");
    if (!runOnTerminal({"--version"}).started) GTEST_SKIP() << "no pseudo-terminal on this machine";
  }
};

TEST_F(TerminalTest, PasswordsAreAskedWithoutEcho) {
  const std::string archive = path("a.qarc");
  TerminalRun made = runOnTerminal({"create", "-P", "--no-progress", "-o", archive, path("in")},
                                   {{"Enter password: ", "s3cret-word"}, {"Repeat password: ", "s3cret-word"}});
  EXPECT_EQ(made.status, 0) << made.transcript;
  EXPECT_EQ(made.transcript.find("s3cret-word"), std::string::npos) << made.transcript;
  EXPECT_NE(made.transcript.find("created successfully"), std::string::npos) << made.transcript;

  // The archive is sealed with what was typed: a wrong answer fails, and no password off a terminal is refused.
  test::Outcome plain = test::RunQarc({"extract", "-o", path("none"), archive});
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.err.find("password required for this archive"), std::string::npos) << plain.err;

  TerminalRun asked = runOnTerminal({"extract", "-o", path("out"), archive}, {{"Enter password: ", "s3cret-word"}});
  EXPECT_EQ(asked.status, 0) << asked.transcript;
  EXPECT_EQ(asked.transcript.find("s3cret-word"), std::string::npos) << asked.transcript;
  EXPECT_EQ(test::ReadFileText(path("out/in/f.txt")), "hello");

  TerminalRun mismatch = runOnTerminal({"create", "-P", "-o", path("b.qarc"), path("in")},
                                       {{"Enter password: ", "one"}, {"Repeat password: ", "two"}});
  EXPECT_EQ(mismatch.status, 2);
  EXPECT_NE(mismatch.transcript.find("Error: the passwords do not match"), std::string::npos) << mismatch.transcript;
}

// After Ctrl+Z the shell gives the terminal its echo back; on `fg` (SIGCONT) the prompt turns it off again.
TEST_F(TerminalTest, EchoStaysOffAfterTheJobIsContinued) {
  auto echoOn = [](int master) {
    struct termios t {};
    ::tcgetattr(master, &t);
    t.c_lflag |= ECHO;
    ::tcsetattr(master, TCSANOW, &t);
  };
  ASSERT_EQ(test::RunQarc({"create", "-q", "-o", path("a.qarc"), path("in")}).status, 0);
  // Echo turned on under the prompt shows the typed word (the test's own check that it does what a shell does)...
  TerminalRun shown = runOnTerminal({"list", "-P", path("a.qarc")}, {{"Enter password: ", "visible-word"}},
                                    [&](int master, pid_t) {
                                      echoOn(master);
                                      ::usleep(100000);
                                    });
  EXPECT_NE(shown.transcript.find("visible-word"), std::string::npos) << shown.transcript;
  // ...and a SIGCONT after it turns echo off again before the word is typed.
  TerminalRun hidden = runOnTerminal({"list", "-P", path("a.qarc")}, {{"Enter password: ", "hidden-word"}},
                                     [&](int master, pid_t pid) {
                                       echoOn(master);
                                       ::kill(pid, SIGCONT);
                                       // Until the handler has run (or 10 s): the word is typed after it.
                                       struct termios t {};
                                       for (int i = 0; i < 1000 && ::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO);
                                            ++i)
                                         ::usleep(10000);
                                     });
  EXPECT_EQ(hidden.transcript.find("hidden-word"), std::string::npos) << hidden.transcript;
}

TEST_F(TerminalTest, ProgressLineOnlyOnATerminalAndNotWhenTurnedOff) {
  TerminalRun shown = runOnTerminal({"create", "-o", path("a.qarc"), path("in")});
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.transcript.find("\r\033[K  0 B / 5 B    0%"), std::string::npos) << shown.transcript;
  // test and repair count the files they check.
  TerminalRun tested = runOnTerminal({"test", path("a.qarc")});
  EXPECT_EQ(tested.status, 0) << tested.transcript;
  EXPECT_NE(tested.transcript.find("\r\033[K  0 B / 5 B    0%"), std::string::npos) << tested.transcript;
  TerminalRun off = runOnTerminal({"create", "--no-progress", "-o", path("b.qarc"), path("in")});
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.transcript.find('\033'), std::string::npos) << off.transcript;
  // Not a terminal: no progress bytes in either stream.
  test::Outcome piped = test::RunQarc({"extract", "-o", path("out"), path("a.qarc")});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out.find('\033'), std::string::npos);
}

}  // namespace
}  // namespace qarc
