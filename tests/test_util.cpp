#include "test_util.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "base/clock.h"
#include "base/fs.h"
#include "base/random.h"
#include "base/spill.h"

namespace qarc::test {

// ---------------------------------------------------------------------------------------------- scratch directories

ScratchDir::ScratchDir(std::string_view tag) {
  std::string tmpl = "/tmp/qarc-" + std::string(tag) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    // Without a directory of its own no test may touch the file system: every path would be relative to "/".
    std::perror("mkdtemp");
    std::abort();
  }
  dir_ = tmpl;
}

ScratchDir::~ScratchDir() { RemoveTree(dir_); }

void RemoveTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if ((st.st_mode & S_IRWXU) != S_IRWXU) ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
    if (auto names = fs::ListDir(path))
      for (const std::string& name : *names) RemoveTree(path + "/" + name);
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

std::set<std::string> ListTree(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), dir).string();
    names.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  return names;
}

bool HasTemporaryFile(const std::string& dir) {
  for (const std::string& name : ListTree(dir))
    if (name.find(".qarc-") != std::string::npos) return true;
  return false;
}

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

// ---------------------------------------------------------------------------------------------- whole files

std::string ReadFileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, ByteSpan data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  f.close();
  if (!f) ADD_FAILURE() << "cannot write " << path;
}

void WriteFile(const std::string& path, std::string_view data) { WriteFile(path, AsBytes(data)); }

void WriteFileMakingDirs(const std::string& path, std::string_view data) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  WriteFile(path, data);
}

// ---------------------------------------------------------------------------------------------- the built binary

namespace {

// An anonymous file for a captured stream: it never shows in any directory a test looks at.
int captureFile(const char* name) { return ::memfd_create(name, MFD_CLOEXEC); }

std::string readCaptured(int fd) {
  std::string s;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    s.append(buf, size_t(n));
    at += n;
  }
  return s;
}

long readPeakKiB(const std::string& statusPath) {
  std::ifstream in(statusPath);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

}  // namespace

bool StillRunning(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

Outcome RunQarc(const std::vector<std::string>& args, const RunOptions& options) {
  Outcome o;
  const int outFd = captureFile("qarc-stdout"), errFd = captureFile("qarc-stderr");
  if (outFd < 0 || errFd < 0) {
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
    return o;
  }
  // posix_spawn: the test process waits until the exec, after which the child's own peak (VmHWM) is read while it
  // runs. Its ru_maxrss would include the test process's resident pages from before the exec.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int closedPipe[2] = {-1, -1};
  if (options.closedStdout && ::pipe(closedPipe) == 0) {
    ::close(closedPipe[0]);
    ::posix_spawn_file_actions_adddup2(&actions, closedPipe[1], 1);
  } else {
    ::posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  }
  ::posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  if (!options.workDir.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
  std::string bin = QARC_BINARY;
  std::vector<std::string> copies(args);
  std::vector<char*> argv;
  argv.push_back(bin.data());
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (closedPipe[1] >= 0) ::close(closedPipe[1]);
  if (spawned == 0) {
    o.started = true;
    if (options.whileRunning) options.whileRunning(pid);
    int ws = 0;
    struct rusage usage {};
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    // Short runs are the rule: the first polls come after 1 ms, later ones every 10 ms.
    for (long waitedUs = 0, stepUs = 1000;; waitedUs += stepUs, stepUs = std::min(stepUs * 2, 10000L)) {
      o.maxRssKiB = std::max(o.maxRssKiB, readPeakKiB(status));
      const pid_t r = ::wait4(pid, &ws, WNOHANG, &usage);
      if (r == pid) break;
      if (r < 0) {
        o.started = false;
        break;
      }
      if (waitedUs >= long(options.timeoutSeconds) * 1000000) {
        ::kill(pid, SIGKILL);
        ::wait4(pid, &ws, 0, &usage);
        o.timedOut = true;
        break;
      }
      ::usleep(useconds_t(stepUs));
    }
    if (o.started) {
      if (!o.timedOut && WIFEXITED(ws)) o.status = WEXITSTATUS(ws);
      if (WIFSIGNALED(ws)) o.signal = WTERMSIG(ws);
    }
    o.out = readCaptured(outFd);
    o.err = readCaptured(errFd);
  }
  ::close(outFd);
  ::close(errFd);
  return o;
}

// ---------------------------------------------------------------------------------------------- seams

SeamGuard::~SeamGuard() {
  SetRandomSourceForTesting({});
  SetClockForTesting({});
  SetSpillThresholdForTesting(0);
}

}  // namespace qarc::test
