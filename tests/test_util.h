// Helpers shared by the whole test suite: scratch directories, whole-file reads and writes, a runner for the built
// qarc binary, and a guard that puts the test seams of src/base back to their defaults.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/progress.h"
#include "base/random.h"

namespace qarc::test {

// ---------------------------------------------------------------------------------------------- scratch directories

// A fresh directory under /tmp ("/tmp/qarc-<tag>-XXXXXX"), removed with everything below it on destruction.
// Directories whose permission bits keep the owner out are opened up first, and links are never followed.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view tag = "test");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return dir_; }
  std::string path(std::string_view rel) const { return dir_ + "/" + std::string(rel); }

 private:
  std::string dir_;
};

// A test fixture with a scratch directory of its own: `dir_` and `path(rel)` name it.
class ScratchTest : public ::testing::Test {
 protected:
  std::string path(std::string_view rel) const { return scratch_.path(rel); }

  ScratchDir scratch_;
  const std::string dir_ = scratch_.path();
};

// A path given in UTF-8 as the standard library takes it (on Windows a narrow path would be read in the ANSI code
// page).
std::filesystem::path nativePath(const std::string& utf8);

// Removes `path` and, for a directory, everything below it (owner permissions restored on the way, links not
// followed). A path that does not exist is no error.
void RemoveTree(const std::string& path);

// Every path below `dir` (relative, directories marked with a trailing "/"), links not followed.
std::set<std::string> ListTree(const std::string& dir);

// Whether a temporary file of ours (".qarc-…") stands anywhere below `dir`.
bool HasTemporaryFile(const std::string& dir);

// `n` bytes from a Mersenne Twister seeded with `seed`: reproducible data that does not compress.
Bytes RandomBytes(size_t n, uint32_t seed);

// ---------------------------------------------------------------------------------------------- whole files

// The contents of `path`; a file that cannot be read gives the empty string.
std::string ReadFileText(const std::string& path);

// Writes `data` to `path`, created or truncated; a failure fails the current test.
void WriteFile(const std::string& path, ByteSpan data);
void WriteFile(const std::string& path, std::string_view data);
// As WriteFile, after creating the missing parent directories.
void WriteFileMakingDirs(const std::string& path, std::string_view data);

// ---------------------------------------------------------------------------------------------- the built binary

struct RunOptions {
  std::string workDir{};        // empty: the test's own working directory
  int timeoutSeconds = 120;     // the child is killed after this
  bool closedStdout = false;    // standard output is a pipe whose reading end is closed before the child starts
  std::function<void(pid_t)> whileRunning{};  // called once the child runs (to wait for a marker, send a signal)
  // Not empty: the held build of the program runs instead (POSIX only), which stops for good once it has registered
  // for removal on interrupt a path containing this text, until a signal ends it.
  std::string holdAt{};
  // Not 0: no file the child writes may grow past this many bytes (RLIMIT_FSIZE; POSIX only). A write beyond it
  // ends the child with SIGXFSZ.
  uint64_t fileSizeLimit = 0;
};

// True while the child `pid` has not ended (it is not reaped: RunQarc still collects its status).
bool StillRunning(pid_t pid);

struct Outcome {
  bool started = false;  // false when the child could not be spawned
  int status = -1;       // exit status; -1 when killed by a signal or timed out
  int signal = 0;
  bool timedOut = false;
  std::string out, err;
  long maxRssKiB = 0;  // peak resident memory (VmHWM), sampled while it ran
};

// Runs QARC_BINARY with `args` (standard input from /dev/null), its standard output and error captured apart.
Outcome RunQarc(const std::vector<std::string>& args, const RunOptions& options = {});

// ---------------------------------------------------------------------------------------------- environments

// Deterministic "random" bytes: a counter-driven generator from `seed`, so two runs draw the same values. Tests put
// it into the Environment they hand to an operation (base/environment.h).
RandomSource SeededRandom(uint64_t seed);

// A progress meter that keeps what it was told.
// Reports may come from several threads, as the program's line takes them.
struct RecordingMeter : ProgressMeter {
  // One Begin … End: its total, and the count of its reports and their sum when it ended.
  struct Pass {
    uint64_t total = 0;
    size_t reports = 0;
    uint64_t done = 0;
    bool overshot = false;  // the sum went past the total before the end
  };
  uint64_t total = 0;
  std::vector<uint64_t> advances;
  bool ended = false;
  std::vector<Pass> passes;  // the ended ones
  void Begin(uint64_t totalBytes) override {
    std::lock_guard lock(mutex_);
    if (ended || !began_) current_ = {};
    began_ = true;
    ended = false;
    total = current_.total = totalBytes;
  }
  void Advance(uint64_t bytes) override {
    std::lock_guard lock(mutex_);
    advances.push_back(bytes);
    ++current_.reports;
    current_.done += bytes;
    if (current_.done > current_.total) current_.overshot = true;
  }
  void End() override {
    std::lock_guard lock(mutex_);
    ended = true;
    passes.push_back(current_);
  }
  uint64_t done() const {
    uint64_t sum = 0;
    for (uint64_t a : advances) sum += a;
    return sum;
  }

 private:
  std::mutex mutex_;
  bool began_ = false;
  Pass current_;
};

}  // namespace qarc::test
