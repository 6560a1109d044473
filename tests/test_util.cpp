/*
 * Gives the tests scratch directories, whole-file helpers, repeatable random bytes and a runner
 * for the built binary, with separate Windows and POSIX versions where the systems differ. RunQarc
 * redirects the child's output, starts it, calls the whileRunning hook, waits for the exit or the
 * time limit and then fills an Outcome. Output is captured in files and not in pipes, so a child
 * with much to say never blocks while nobody reads. Paths are UTF-8 strings and go through
 * nativePath where std::filesystem or a stream takes them.
 */
#include "test_util.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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
#include "base/environment.h"

namespace qarc::test {

// The u8string tells std::filesystem that the bytes are UTF-8; on Windows a plain std::string
// would be read in the narrow code page and break names outside ASCII.
std::filesystem::path nativePath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// ---------------------------------------------------------------------------------------------- scratch directories

#ifdef _WIN32
ScratchDir::ScratchDir(std::string_view tag) {
  namespace sfs = std::filesystem;
  std::random_device device;
  for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
    const sfs::path dir = sfs::temp_directory_path() / ("qarc-" + std::string(tag) + "-" + std::to_string(device()));
    std::error_code ec;
    // Returns false without an error when the directory exists already, so a name in use by
    // another run leads to a new number and never to a shared directory.
    if (sfs::create_directory(dir, ec)) {
      const std::u8string u8 = dir.generic_u8string();
      dir_.assign(u8.begin(), u8.end());
    }
  }
  if (dir_.empty()) {
    std::perror("no scratch directory");
    std::abort();
  }
}

ScratchDir::~ScratchDir() { RemoveTree(dir_); }

void RemoveTree(const std::string& path) {
  namespace sfs = std::filesystem;
  std::error_code ec;
  // Read-only files can't be removed on Windows: take the attribute off first.
  for (auto it = sfs::recursive_directory_iterator(nativePath(path), ec); !ec && it != sfs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_symlink()) sfs::permissions(it->path(), sfs::perms::owner_write, sfs::perm_options::add, ec);
  // Runs even if the walk above stopped early; what can't be removed is left behind without
  // failing the test.
  sfs::remove_all(nativePath(path), ec);
}
#else
ScratchDir::ScratchDir(std::string_view tag) {
  std::string tmpl = "/tmp/qarc-" + std::string(tag) + "-XXXXXX";
  // mkdtemp writes the final name over the X's in tmpl's own buffer, so dir_ can take it only
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    // Without a directory of its own no test may touch the file system: every path would be relative to "/".
    std::perror("mkdtemp");
    std::abort();
  }
  dir_ = tmpl;
}

ScratchDir::~ScratchDir() { RemoveTree(dir_); }

// Works depth first, because rmdir takes only an empty directory.
void RemoveTree(const std::string& path) {
  struct stat st {};
  // lstat looks at a symbolic link itself, so the link is unlinked and its target stays untouched.
  // A path that does not exist is simply done.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // Without all three owner bits a directory can't be listed or emptied. The mask drops the file
    // type bits: mode 0555 becomes 0555 | 0700 = 0755.
    if ((st.st_mode & S_IRWXU) != S_IRWXU) ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
    if (auto names = fs::ListDir(path))
      for (const std::string& name : *names) RemoveTree(path + "/" + name);
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

#endif

// Gives paths relative to dir with "/" between elements, sorted by the set. A missing directory
// gives an empty set, and an error in the middle ends the walk with the names found so far.
std::set<std::string> ListTree(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(nativePath(dir), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::u8string u8 = std::filesystem::relative(it->path(), nativePath(dir)).generic_u8string();
    std::string rel(u8.begin(), u8.end());
    // is_directory follows links, so a link to a directory needs the second test to be listed
    // without the slash.
    names.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  return names;
}

bool HasTemporaryFile(const std::string& dir) {
  // The search covers the whole relative path, so a file below a directory with such a name counts
  // too.
  for (const std::string& name : ListTree(dir))
    if (name.find(".qarc-") != std::string::npos) return true;
  return false;
}

Bytes RandomBytes(size_t n, uint32_t seed) {
  // The standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

// ---------------------------------------------------------------------------------------------- whole files

std::string ReadFileText(const std::string& path) {
  // In blocks: a character at a time costs seconds per megabyte in the unoptimised sanitizer build.
  std::ifstream f(nativePath(path), std::ios::binary);
  std::string s;
  // The last read usually fails for want of a full block, yet gcount tells what it got: 70000
  // bytes arrive as 65536 and then 4464. A file that can't be opened gives an empty string.
  char buf[1 << 16];
  while (f.read(buf, sizeof buf) || f.gcount() > 0) s.append(buf, size_t(f.gcount()));
  return s;
}

void WriteFile(const std::string& path, ByteSpan data) {
  std::ofstream f(nativePath(path), std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Buffered data may reach the disk only at the close, so the stream is tested after it and not
  // before.
  f.close();
  if (!f) ADD_FAILURE() << "cannot write " << path;
}

void WriteFile(const std::string& path, std::string_view data) { WriteFile(path, AsBytes(data)); }

void WriteFileMakingDirs(const std::string& path, std::string_view data) {
  std::error_code ec;
  // The error is dropped because WriteFile then fails to open the file and reports that.
  std::filesystem::create_directories(nativePath(path).parent_path(), ec);
  WriteFile(path, data);
}

// ---------------------------------------------------------------------------------------------- the built binary

namespace {

// Said in a failure's output: a child killed at its time limit shows no output and status -1 like a crash would.
std::string timedOutText(const RunOptions& options) {
  return "\n[killed by the test after " + std::to_string(options.timeoutSeconds) + " s: it had not ended]\n";
}

}  // namespace

#ifdef _WIN32
namespace {

std::wstring wide(const std::string& s) {
  // UTF-8 never becomes more UTF-16 units than it has bytes, so this is enough room. The extra
  // unit keeps the buffer from being empty for "", where the call returns 0 and w shrinks to
  // nothing.
  std::wstring w(s.size() + 1, L'\0');
  w.resize(size_t(::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), int(w.size()))));
  return w;
}

// One argument as CommandLineToArgvW splits it back.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  // Backslashes are special only in front of a quote, so an argument without blanks and quotes
  // goes in as it is. An empty one must be quoted or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (size_t i = 0;; ++i) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') ++i, ++slashes;
    if (i == arg.size()) {
      line.append(slashes * 2, L'\\');
      break;
    }
    // Before a quote, n backslashes become 2n + 1, the last one escaping the quote itself; one
    // backslash and a quote turn into three and a quote.
    if (arg[i] == L'"') line.append(slashes * 2 + 1, L'\\');
    else line.append(slashes, L'\\');
    line += arg[i];
  }
  line += L'"';
}

// A file for a captured stream, removed when its last handle closes.
HANDLE captureFile(const ScratchDir& dir, const char* name) {
  // The handle must be inheritable, or the child could not write to it.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return ::CreateFileW(wide(dir.path(name)).c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

// The child writes through an inherited copy of this handle that shares its file position, so the
// position has to go back to the start before reading.
std::string readCaptured(HANDLE h) {
  std::string s;
  char buf[65536];
  ::SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) s.append(buf, n);
  return s;
}

}  // namespace

bool StillRunning(pid_t pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
  if (h == nullptr) return false;
  // A process handle is signalled at exit, so a wait of zero times out only while the process
  // runs.
  const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
}

Outcome RunQarc(const std::vector<std::string>& args, const RunOptions& options) {
  Outcome o;
  // Every capture handle is closed before the function returns, so the files are gone by the time
  // this directory is removed.
  ScratchDir captures("capture");
  HANDLE out = captureFile(captures, "out"), err = captureFile(captures, "err");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                            nullptr);
  HANDLE pipeRead = nullptr, pipeWrite = nullptr;
  // The read end is closed before the child starts, so its very first write to stdout finds no
  // reader.
  if (options.closedStdout && ::CreatePipe(&pipeRead, &pipeWrite, &inherit, 0)) ::CloseHandle(pipeRead);
  // CreateProcessW may write into the command line, so it is handed a buffer of our own.
  std::wstring line;
  appendQuoted(line, wide(QARC_BINARY));
  for (const std::string& a : args) appendQuoted(line, wide(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = pipeWrite ? pipeWrite : out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  const std::wstring workDir = wide(options.workDir);
  if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       options.workDir.empty() ? nullptr : workDir.c_str(), &si, &pi)) {
    o.started = true;
    if (pipeWrite) ::CloseHandle(pipeWrite);
    // Cleared so that the close at the end, meant for a child that never started, does not close
    // the handle twice.
    pipeWrite = nullptr;
    if (options.whileRunning) options.whileRunning(pid_t(pi.dwProcessId));
    // The hook has returned by now, so its time does not count towards the limit. Termination is
    // not immediate, hence the second wait before the captures are read.
    if (::WaitForSingleObject(pi.hProcess, DWORD(options.timeoutSeconds) * 1000) == WAIT_TIMEOUT) {
      ::TerminateProcess(pi.hProcess, 1);
      ::WaitForSingleObject(pi.hProcess, INFINITE);
      o.timedOut = true;
    } else {
      DWORD code = 0;
      ::GetExitCodeProcess(pi.hProcess, &code);
      o.status = int(code);
    }
    // The process handle still answers after the exit, so the final peak can be read until it is
    // closed.
    PROCESS_MEMORY_COUNTERS counters{};
    if (::GetProcessMemoryInfo(pi.hProcess, &counters, sizeof counters))
      o.maxRssKiB = long(counters.PeakWorkingSetSize / 1024);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    o.out = readCaptured(out);
    o.err = readCaptured(err);
    if (o.timedOut) o.err += timedOutText(options);
  } else {
    o.err = "[the test could not start " + std::string(QARC_BINARY) + ": CreateProcessW error " +
            std::to_string(::GetLastError()) + "]\n";
  }
  if (pipeWrite) ::CloseHandle(pipeWrite);
  ::CloseHandle(in);
  ::CloseHandle(out);
  ::CloseHandle(err);
  return o;
}

#else
namespace {

// An anonymous file for a captured stream: it never shows in any directory a test looks at.
int captureFile(const char* name) { return ::memfd_create(name, MFD_CLOEXEC); }

// pread takes its own offset, so the file position that the child's writes moved does not matter.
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

// The text after "VmHWM:" is blanks, a number and "kB"; atol skips the blanks and stops at the
// unit. Returns 0 if the file or the line is gone, as for a child that has exited.
long readPeakKiB(const std::string& statusPath) {
  std::ifstream in(statusPath);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

}  // namespace

bool StillRunning(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves an ended child to be collected, so RunQarc still gets its status after a hook
  // has asked here. With WNOHANG the call also succeeds when nothing has ended, and si_pid stays
  // 0.
  return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

Outcome RunQarc(const std::vector<std::string>& args, const RunOptions& options) {
  Outcome o;
  // Both are close-on-exec; the copies that dup2 makes as descriptors 1 and 2 are not, so the
  // child keeps those.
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
  // The change happens in the child before the exec, so the test process stays in its own
  // directory.
  if (!options.workDir.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
  std::string bin = options.holdAt.empty() ? QARC_BINARY : QARC_HELD_BINARY;
  // argv wants writable strings, so it points into these copies, which must outlive the spawn.
  std::vector<std::string> copies(args);
  std::vector<char*> argv;
  argv.push_back(bin.data());
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A QARC_HOLD_AT inherited from the surrounding environment is left out, so only options.holdAt
  // decides.
  std::vector<std::string> envCopies;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("QARC_HOLD_AT=", 0) != 0) envCopies.emplace_back(*e);
  if (!options.holdAt.empty()) envCopies.push_back("QARC_HOLD_AT=" + options.holdAt);
  // Pointers are taken only once envCopies is complete: growing it moves the strings, and short
  // ones keep their characters inside the object.
  std::vector<char*> envp;
  for (auto& e : envCopies) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // The child takes the limit over at the spawn; this process gets its own back at once.
  struct rlimit fileSize {};
  const bool limited = options.fileSizeLimit > 0 && ::getrlimit(RLIMIT_FSIZE, &fileSize) == 0;
  if (limited) {
    // Only the soft limit goes down, because a process without privileges may raise that again up
    // to the hard one. The minimum keeps the call from raising a limit that was already lower.
    struct rlimit lowered = fileSize;
    lowered.rlim_cur = rlim_t(std::min<uint64_t>(options.fileSizeLimit, fileSize.rlim_cur));
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  const int spawned = ::posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), envp.data());
  if (limited) ::setrlimit(RLIMIT_FSIZE, &fileSize);
  ::posix_spawn_file_actions_destroy(&actions);
  if (closedPipe[1] >= 0) ::close(closedPipe[1]);
  // posix_spawn returns the error number itself, so 0 is success.
  if (spawned == 0) {
    o.started = true;
    if (options.whileRunning) options.whileRunning(pid);
    int ws = 0;
    struct rusage usage {};
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    // Short runs are the rule: the first polls come after 1 ms, later ones every 10 ms.
    for (long waitedUs = 0, stepUs = 1000;; waitedUs += stepUs, stepUs = std::min(stepUs * 2, 10000L)) {
      // Read before wait4, since the /proc entry disappears once the child is collected. The
      // maximum keeps the last good figure when a read gives 0.
      o.maxRssKiB = std::max(o.maxRssKiB, readPeakKiB(status));
      // Gives 0 while the child runs, its pid once it has ended and -1 if it can't be waited for.
      const pid_t r = ::wait4(pid, &ws, WNOHANG, &usage);
      if (r == pid) break;
      if (r < 0) {
        o.started = false;
        break;
      }
      // Counts the sleeps asked for, 1, 2, 4, 8 and then 10 ms each, so the real time is somewhat
      // longer. After the kill a blocking wait collects the child.
      if (waitedUs >= long(options.timeoutSeconds) * 1000000) {
        ::kill(pid, SIGKILL);
        ::wait4(pid, &ws, 0, &usage);
        o.timedOut = true;
        break;
      }
      ::usleep(useconds_t(stepUs));
    }
    if (o.started) {
      // A run killed at the limit keeps its initial status and shows the signal instead.
      if (!o.timedOut && WIFEXITED(ws)) o.status = WEXITSTATUS(ws);
      if (WIFSIGNALED(ws)) o.signal = WTERMSIG(ws);
    }
    o.out = readCaptured(outFd);
    o.err = readCaptured(errFd);
    if (o.timedOut) o.err += timedOutText(options);
  }
  ::close(outFd);
  ::close(errFd);
  return o;
}

#endif

// ---------------------------------------------------------------------------------------------- environments

RandomSource SeededRandom(uint64_t seed) {
  // The state lives in the lambda and carries on from call to call, so two requests for 8 bytes
  // give the same bytes as one for 16.
  return RandomSource([state = seed](std::span<uint8_t> out) mutable {
    for (uint8_t& b : out) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // The low bits of such a generator repeat after short periods, so the top byte is used. Seed
      // 0 gives 1442695040888963407 as the first state and 20 as the first byte.
      b = uint8_t(state >> 56);
    }
  });
}

}  // namespace qarc::test
