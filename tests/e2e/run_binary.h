// Runs the built qarc binary in a child process: stdout and stderr captured apart, the exit status, the child's
// peak resident memory, and a kill after a time limit so that a hang fails the test instead of stalling it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qarc::e2e {

struct Outcome {
  int status = -1;      // exit status; -1 when killed by a signal or timed out
  int signal = 0;
  bool timedOut = false;
  std::string out, err;
  long maxRssKiB = 0;  // peak resident memory, sampled every 10 ms while it ran
};

inline std::string slurpFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs QARC_BINARY with `args` in `workDir`; captured streams go to files under `scratch` first.
inline Outcome runQarc(const std::vector<std::string>& args, const std::string& scratch, int timeoutSeconds = 120) {
  const std::string outPath = scratch + "/.stdout", errPath = scratch + "/.stderr";
  Outcome o;
  // posix_spawn: the test process waits until the exec, after which the child's own peak (VmHWM) is read while it
  // runs. Its ru_maxrss would include the test process's resident pages from before the exec.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  std::string bin = QARC_BINARY;
  argv.push_back(bin.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) pid = -1;
  if (pid < 0) return o;
  int ws = 0;
  struct rusage usage {};
  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  long peak = 0;
  for (int waited = 0;; waited += 10) {
    {
      std::ifstream in(status);
      for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) peak = std::max(peak, std::atol(line.c_str() + 6));
    }
    pid_t r = ::wait4(pid, &ws, WNOHANG, &usage);
    if (r == pid) break;
    if (r < 0) return o;
    if (waited >= timeoutSeconds * 1000) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &ws, 0, &usage);
      o.timedOut = true;
      break;
    }
    ::usleep(10000);
  }
  if (!o.timedOut && WIFEXITED(ws)) o.status = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) o.signal = WTERMSIG(ws);
  o.maxRssKiB = peak;
  o.out = slurpFile(outPath);
  o.err = slurpFile(errPath);
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return o;
}

// Every path below `dir` (relative, directories marked with a trailing "/"), links not followed.
inline std::set<std::string> listTree(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), dir).string();
    names.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  return names;
}

}  // namespace qarc::e2e
