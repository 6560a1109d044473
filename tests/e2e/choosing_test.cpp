// What a run restores and leaves out, through the built binary: a selection of entries on extraction, exclusions on
// creation, modification times on extraction.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"

namespace qarc {
namespace {

using test::Outcome;
using Args = std::vector<std::string>;

constexpr int64_t kBaseTime = 1000000000;  // 2001-09-09 01:46:40 UTC

struct Stamp {
  int64_t sec = -1;
  long nsec = -1;
  bool operator==(const Stamp&) const = default;
};

void PrintTo(const Stamp& s, std::ostream* os) { *os << s.sec << "." << s.nsec; }

#ifdef _WIN32
// A file's times in 100 ns units since 1601, read and set on the file itself (the standard library's calls keep
// whole seconds there).
constexpr int64_t kUnixEpochIn100ns = 116444736000000000;

HANDLE openForTimes(const std::string& path, DWORD access) {
  return ::CreateFileW(test::nativePath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

Stamp mtimeOf(const std::string& path) {
  HANDLE h = openForTimes(path, FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) return {};
  FILETIME ft{};
  const bool ok = ::GetFileTime(h, nullptr, nullptr, &ft);
  ::CloseHandle(h);
  if (!ok) return {};
  const int64_t units = int64_t((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) - kUnixEpochIn100ns;
  return {units / 10000000, long(units % 10000000) * 100};
}

void setMtime(const std::string& path, int64_t sec, long nsec) {
  HANDLE h = openForTimes(path, FILE_WRITE_ATTRIBUTES);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  const uint64_t units = uint64_t(sec * 10000000 + nsec / 100 + kUnixEpochIn100ns);
  FILETIME ft{DWORD(units), DWORD(units >> 32)};
  const bool ok = ::SetFileTime(h, nullptr, nullptr, &ft);
  ::CloseHandle(h);
  ASSERT_TRUE(ok) << path;
}
#else
Stamp mtimeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

void setMtime(const std::string& path, int64_t sec, long nsec) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}
#endif

// A small tree whose files bear distinct times with a fraction of a second; big.bin decompresses to more than a
// few MiB, so it is restored through a temporary file.
class ChoosingTest : public test::ScratchTest {
 protected:
  void SetUp() override {
    std::string big;
    while (big.size() < (6u << 20)) big += "0123456789abcdef";
    files_ = {{"tree/big.bin", big},          {"tree/docs/a.txt", "a"}, {"tree/docs/sub/b.txt", "b"},
              {"tree/docs2/c.txt", "c"},      {"tree/empty", ""},       {"tree/top.txt", "top"}};
    int64_t i = 0;
    for (const auto& [rel, content] : files_) {
      test::WriteFileMakingDirs(path(rel), content);
      times_[rel] = kBaseTime + 1000 * i++;
      setMtime(path(rel), times_[rel], 500000000);
    }
  }

  Outcome run(const Args& args) { return test::RunQarc(args, {.workDir = dir_}); }

  std::map<std::string, std::string> files_;
  std::map<std::string, int64_t> times_;
};

// The files and the directories that hold them, as ListTree names them.
std::set<std::string> treeOf(const std::set<std::string>& files) {
  std::set<std::string> tree;
  for (const std::string& file : files) {
    tree.insert(file);
    for (size_t slash = file.find('/'); slash != std::string::npos; slash = file.find('/', slash + 1))
      tree.insert(file.substr(0, slash + 1));
  }
  return tree;
}

TEST_F(ChoosingTest, ExtractRestoresTheSelection) {
  for (const Args& kind : {Args{}, Args{"-gc"}, Args{"--split", "1M"}}) {
    SCOPED_TRACE(::testing::PrintToString(kind));
    Args create = {"create", "-o", "a.qarc"};
    create.insert(create.end(), kind.begin(), kind.end());
    create.push_back("tree");
    ASSERT_EQ(run(create).status, 0);
    struct Case {
      Args paths;
      std::set<std::string> restored;
      std::string err;
    } cases[] = {
        {{"tree/top.txt"}, {"tree/top.txt"}, ""},
        {{"tree/docs"}, {"tree/docs/a.txt", "tree/docs/sub/b.txt"}, ""},
        {{"tree/docs/"}, {"tree/docs/a.txt", "tree/docs/sub/b.txt"}, ""},
        {{"./tree//docs/sub"}, {"tree/docs/sub/b.txt"}, ""},
        {{"tree/docs2"}, {"tree/docs2/c.txt"}, ""},
        {{"tree/empty", "tree/big.bin"}, {"tree/big.bin", "tree/empty"}, ""},
        {{"tree"}, {"tree/big.bin", "tree/docs/a.txt", "tree/docs/sub/b.txt", "tree/docs2/c.txt", "tree/empty",
                    "tree/top.txt"}, ""},
        // Paths that match nothing: named on standard error, exit 1, the rest still restored.
        {{"tree/docs", "tree/docs/x", "tree/doc"}, {"tree/docs/a.txt", "tree/docs/sub/b.txt"},
         "Warning: no entry matches tree/docs/x\nWarning: no entry matches tree/doc\n"},
        // Two archives given by mistake: the second is a path that matches nothing, and nothing is restored.
        {{"b.qarc"}, {}, "Warning: no entry matches b.qarc\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.paths));
      std::string dest = "out";
      dest += std::to_string(n++);
      Args extract = {"extract", "-o", dest, "a.qarc"};
      extract.insert(extract.end(), c.paths.begin(), c.paths.end());
      Outcome x = run(extract);
      EXPECT_EQ(x.status, c.err.empty() ? 0 : 1);
      EXPECT_EQ(x.err, c.err);
      if (kind.empty()) {  // a file is one entry: the lines are known exactly
        std::string lines = "Reading archive index...\nFound 6 file entries. Grouping and starting extraction...\n";
        for (const auto& [rel, content] : files_)
          if (c.restored.count(rel)) lines += "Extracting: " + rel + " (1 chunk(s))\n";
        EXPECT_EQ(x.out, lines + "\nExtraction complete.\n");
      }
      EXPECT_EQ(test::ListTree(path(dest)), treeOf(c.restored));
      for (const std::string& rel : c.restored) EXPECT_EQ(test::ReadFileText(path(dest + "/" + rel)), files_[rel]);
    }
  }
}

// Exclusions leave entries out of the archive without a line and without changing the status: a pattern on an
// element prunes a directory wherever it lies (and only that name), a pattern with a "/" matches the whole path.
TEST_F(ChoosingTest, CreateLeavesOutExcludedEntries) {
  struct Case {
    Args exclude;
    std::set<std::string> stored;
  } cases[] = {
      {{"--exclude", "docs"}, {"tree/big.bin", "tree/docs2/c.txt", "tree/empty", "tree/top.txt"}},
      {{"--exclude", "tree/*.txt"},
       {"tree/big.bin", "tree/docs/a.txt", "tree/docs/sub/b.txt", "tree/docs2/c.txt", "tree/empty"}},
      {{"--exclude", "*.txt", "--exclude=big.bin"}, {"tree/empty"}},
      {{"--exclude", "sub", "--exclude", "tree/docs2"}, {"tree/big.bin", "tree/docs/a.txt", "tree/empty",
                                                          "tree/top.txt"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.exclude));
    std::string archive = "x";
    archive += std::to_string(n++);
    Args create = {"create", "-o", archive + ".qarc"};
    create.insert(create.end(), c.exclude.begin(), c.exclude.end());
    create.push_back("tree");
    Outcome o = run(create);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    std::string adding = "Collecting files and preparing data...\n";
    for (const std::string& rel : c.stored) adding += "Adding: " + rel + "\n";
    EXPECT_TRUE(o.out.starts_with(adding)) << o.out;
    EXPECT_EQ(o.out.find("Warning"), std::string::npos) << o.out;
    Outcome x = run({"extract", "-o", archive, archive + ".qarc"});
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(test::ListTree(path(archive)), treeOf(c.stored));
  }
  // Everything excluded: nothing to archive, as when the inputs hold no file.
  Outcome none = run({"create", "-o", "none.qarc", "--exclude", "tree", "tree"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "\nAn unexpected error occurred during creation: no valid files found in the input paths\n");
}

TEST_F(ChoosingTest, ExtractedFilesGetTheirStoredTimes) {
  const std::map<std::string, Args> kinds = {
      {"per-file", {}}, {"global", {"-gc"}}, {"split", {"--split", "1M"}}, {"sealed", {"-p", "pw"}}};
  for (const auto& [kind, options] : kinds) {
    SCOPED_TRACE(kind);
    Args create = {"create", "-o", kind + ".qarc"};
    create.insert(create.end(), options.begin(), options.end());
    create.push_back("tree");
    Outcome c = run(create);
    ASSERT_EQ(c.status, 0) << c.out << c.err;
    const Args password = kind == "sealed" ? Args{"-p", "pw"} : Args{};

    // Files that stand at the destination already are replaced through a temporary file: they get the time too.
    const std::string dest = kind + "-out";
    for (const std::string rel : {"tree/top.txt", "tree/big.bin"})
      test::WriteFileMakingDirs(path(dest + "/" + rel), "old");
    Args extract = {"extract", "-o", dest};
    extract.insert(extract.end(), password.begin(), password.end());
    extract.push_back(kind + ".qarc");
    Outcome x = run(extract);
    ASSERT_EQ(x.status, 0) << x.out << x.err;
    for (const auto& [rel, content] : files_) {
      EXPECT_EQ(test::ReadFileText(path(dest + "/" + rel)), content) << rel;
      EXPECT_EQ(mtimeOf(path(dest + "/" + rel)), (Stamp{times_[rel], 0})) << rel;  // whole seconds
    }

    // --no-times: every file, replaced or new, bears the time it was written.
    const std::string plain = kind + "-plain";
    test::WriteFileMakingDirs(path(plain + "/tree/top.txt"), "old");
    setMtime(path(plain + "/tree/top.txt"), kBaseTime, 0);
    const int64_t before = std::time(nullptr);
    Args noTimes = {"extract", "--no-times", "-o", plain};
    noTimes.insert(noTimes.end(), password.begin(), password.end());
    noTimes.push_back(kind + ".qarc");
    Outcome n = run(noTimes);
    ASSERT_EQ(n.status, 0) << n.out << n.err;
    EXPECT_EQ(n.out, x.out);
    for (const auto& [rel, content] : files_) {
      EXPECT_EQ(test::ReadFileText(path(plain + "/" + rel)), content) << rel;
      EXPECT_GE(mtimeOf(path(plain + "/" + rel)).sec, before) << rel;
    }
  }
}

}  // namespace
}  // namespace qarc
