/*
 * Asks for a password on the controlling terminal with echo off, writes text to a descriptor, and
 * turns argv into strings. AskTerminal opens /dev/tty itself, so redirected standard streams don't
 * matter. It shares the terminal's settings through file-level variables with two handlers: the
 * interrupt cleanup, which restores echo, and the SIGCONT handler, which switches it off again.
 * Both act only while echoOffFd is not negative, so only one prompt may run at a time.
 */
#include "base/terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/interrupt.h"
#include "base/platform.h"

namespace qarc {
namespace {

constexpr size_t kMaxLine = 4096;

// The terminal's settings while echo is off, for the interrupt handler to put back.
int echoOffFd = -1;
struct termios echoOffSaved {};

struct termios echoOffQuiet {};

void restoreEcho() {
  if (echoOffFd >= 0) ::tcsetattr(echoOffFd, TCSAFLUSH, &echoOffSaved);
}

// A shell puts the terminal's own settings back when the job is stopped (Ctrl+Z); on `fg` echo goes off again.
extern "C" void echoOffAgain(int) {
  // The handler can run between a failing call and its check of errno, so the value is put back.
  const int saved = errno;
  if (echoOffFd >= 0) ::tcsetattr(echoOffFd, TCSANOW, &echoOffQuiet);
  errno = saved;
}

}  // namespace

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

std::vector<std::string> CommandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

void WriteStandardStream(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(size_t(n));
  }
}

Result<std::string> AskTerminal(std::string_view prompt) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrorKind::Usage, "no terminal to ask for the password");
  struct termios saved {};
  const bool canSet = ::tcgetattr(fd, &saved) == 0;
  if (canSet) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet.c_lflag |= ICANON;
    echoOffSaved = saved;
    echoOffQuiet = quiet;
    // Set after both settings are filled in, since a descriptor of 0 or more is what lets the
    // handlers use them.
    echoOffFd = fd;
    SetInterruptCleanup(restoreEcho);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  struct sigaction onContinue {}, previous {};
  onContinue.sa_handler = echoOffAgain;
  ::sigemptyset(&onContinue.sa_mask);
  onContinue.sa_flags = SA_RESTART;
  const bool watching = canSet && ::sigaction(SIGCONT, &onContinue, &previous) == 0;
  WriteStandardStream(fd, prompt);
  std::string line;
  Status status = Ok();
  for (;;) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = Fail(fs::SysError("read", "/dev/tty", errno));
      break;
    }
    // End of input ends the line just as Enter does, so an empty answer is not an error here.
    if (n == 0 || c == '\n') break;
    if (line.size() >= kMaxLine) continue;  // the rest of an overlong line is dropped
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The old SIGCONT action returns before the saved settings do; a continue in between would
  // otherwise turn echo off again after it was restored.
  if (watching) ::sigaction(SIGCONT, &previous, nullptr);
  if (canSet) {
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    SetInterruptCleanup(nullptr);
    echoOffFd = -1;
  }
  WriteStandardStream(fd, "\n");  // the user's Enter was not echoed
  ::close(fd);
  if (!status) {
    WipeSecret(line);
    return Forward(status);
  }
  return line;
}

void WipeSecret(std::string& secret) {
#if QARC_HAVE_EXPLICIT_BZERO
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
#else
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
#endif
  secret.clear();
}

}  // namespace qarc
