#include "base/fs.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <set>

#include "base/interrupt.h"
#include "test_util.h"

namespace qarc::fs {
namespace {

TEST(PathTest, Clean) {
  struct Case { const char* in; const char* want; } cases[] = {
      {"", "."}, {".", "."}, {"a/b", "a/b"}, {"a//b/", "a/b"}, {"./a/./b", "a/b"}, {"a/../b", "b"},
      {"../a", "../a"}, {"a/../..", ".."}, {"/../a", "/a"}, {"/", "/"}, {"//a", "/a"}, {"a/b/../../..", ".."},
  };
  for (auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(PathTest, DirBaseJoin) {
  EXPECT_EQ(Dir("a/b"), "a");
  EXPECT_EQ(Dir("b"), ".");
  EXPECT_EQ(Dir("a/b/"), "a/b");
  EXPECT_EQ(Dir("/a"), "/");
  EXPECT_EQ(Dir("."), ".");
  EXPECT_EQ(Base("a/b"), "b");
  EXPECT_EQ(Base("a/b/"), "b");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Base("///"), "/");
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join(".", "b"), "b");
  EXPECT_EQ(Join("a/", "../b"), "b");
  EXPECT_EQ(Join("", "x"), "x");
}

TEST(PathTest, Rel) {
  struct Case { const char* base; const char* targ; const char* want; } cases[] = {
      {".", "a/b", "a/b"}, {"a", "a/b/c", "b/c"}, {"a/b", "a/b", "."}, {"/x", "/x/y", "y"},
      {"..", "../d/f", "d/f"}, {".", "../f", "../f"}, {"a/b", "a/c", "../c"}, {"/", "/etc/x", "etc/x"},
  };
  for (auto& c : cases) {
    auto r = Rel(c.base, c.targ);
    ASSERT_TRUE(r) << c.base << " " << c.targ;
    EXPECT_EQ(*r, c.want) << c.base << " " << c.targ;
  }
  EXPECT_FALSE(Rel("/a", "b"));
  EXPECT_FALSE(Rel("..", "a"));
}

TEST(PathTest, MatchesPattern) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  } cases[] = {
      {"*.o", "a.o", true},        {"*.o", "d/a.o", false},  {"d/*.o", "d/a.o", true}, {"d/*", "d/e/a.o", false},
      {"*/*", "a/b", true},        {"*", ".hidden", true},   {"?", "a", true},         {"?", "/", false},
      {"[ab]c", "bc", true},       {"[!ab]c", "bc", false},  {"[a-c]", "b", true},     {"\\*", "*", true},
      {"\\*", "a", false},        {"a/b", "a/b", true},     {"", "", true},           {"", "a", false},
      {"A", "a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesPattern(c.pattern, c.path), c.matches) << c.pattern << " " << c.path;
}

using TempDir = test::ScratchTest;

TEST_F(TempDir, AtomicFileReplacesOnlyOnCommit) {
  std::string path = dir_ + "/out.bin";
  test::WriteFile(path, "old");
  {
    auto f = AtomicFile::Create(path, 0666);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write(AsBytes("new")));
    // not committed: the old file stays and the temporary disappears
  }
  EXPECT_EQ(*ReadFile(path), Bytes({'o', 'l', 'd'}));
  EXPECT_EQ(ListDir(dir_)->size(), 1u);
  auto f = AtomicFile::Create(path, 0640, /*exactMode=*/true);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Write(AsBytes("new")));
  ASSERT_TRUE(f->Commit());
  EXPECT_EQ(*ReadFile(path), Bytes({'n', 'e', 'w'}));
#ifdef _WIN32
  EXPECT_EQ(Stat(path)->mode, 0666u);  // only the owner-write bit counts there
#else
  EXPECT_EQ(Stat(path)->mode, 0640u);
#endif
  EXPECT_EQ(ListDir(dir_)->size(), 1u);
}

// The time goes through the descriptor, whole seconds, before the epoch too; the access time stays.
TEST_F(TempDir, SetModificationTimeThroughTheDescriptor) {
  const std::string path = dir_ + "/f";
  auto f = File::CreateNew(path, 0644);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->WriteAll(AsBytes("x")));
#ifdef _WIN32
  for (int64_t seconds : {int64_t(1000000000), int64_t(-86400), int64_t(0)}) {
    ASSERT_TRUE(f->SetModificationTime(seconds)) << seconds;
    EXPECT_EQ(Stat(path)->mtimeSec, seconds);
  }
#else
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  for (int64_t seconds : {int64_t(1000000000), int64_t(-86400), int64_t(0)}) {
    ASSERT_TRUE(f->SetModificationTime(seconds)) << seconds;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, seconds);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    EXPECT_EQ(st.st_atim.tv_sec, before.st_atim.tv_sec);
    EXPECT_EQ(st.st_atim.tv_nsec, before.st_atim.tv_nsec);
  }
  File closed(-1, path);
  auto s = closed.SetModificationTime(0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "chtimes " + path + ": bad file descriptor");
#endif
}

TEST_F(TempDir, ReadExactAtReportsEndOfFile) {
  std::string path = dir_ + "/f";
  test::WriteFile(path, "abcdef");
  auto f = File::OpenRead(path);
  ASSERT_TRUE(f);
  uint8_t buf[4];
  ASSERT_TRUE(f->ReadExactAt(2, buf));
  EXPECT_EQ(buf[0], 'c');
  EXPECT_EQ(f->ReadExactAt(4, buf).error().message(), "unexpected EOF");
  EXPECT_EQ(f->ReadExactAt(6, buf).error().message(), "EOF");
  EXPECT_EQ(f->ReadExactAt(~0ull, buf).error().message(), "EOF");
}

TEST_F(TempDir, StatDistinguishesMissingAndListDirSorts) {
  auto st = Stat(dir_ + "/missing");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(Stat(dir_ + "/missing/deeper").error().kind(), ErrorKind::NotFound);
  // Byte order, not case order ("C" before "a"); no two names differ in case alone, as Windows would take them for
  // one.
  for (const char* n : {"b", "C", "a", "\xC3\xA9"}) test::WriteFile(dir_ + "/" + n, n);
  auto names = ListDir(dir_);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"C", "a", "b", "\xC3\xA9"}));
  // The listing with statuses: the same names in the same order, each status as Lstat gives it.
  ASSERT_TRUE(MakeDirs(dir_ + "/d", 0755));
  auto entries = ListDirWithStatus(dir_);
  ASSERT_TRUE(entries);
  std::vector<std::string> listed;
  for (const DirEntry& e : *entries) {
    listed.push_back(e.name);
    auto direct = Lstat(dir_ + "/" + e.name);
    ASSERT_TRUE(e.info && direct) << e.name;
    EXPECT_EQ(e.info->type, direct->type) << e.name;
    EXPECT_EQ(e.info->size, direct->size) << e.name;
    EXPECT_EQ(e.info->mode, direct->mode) << e.name;
    EXPECT_EQ(e.info->mtimeSec, direct->mtimeSec) << e.name;
    EXPECT_EQ(std::pair(e.info->device, e.info->inode), std::pair(direct->device, direct->inode)) << e.name;
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"C", "a", "b", "d", "\xC3\xA9"}));
  auto notADirectory = ListDirWithStatus(dir_ + "/a");
  ASSERT_FALSE(notADirectory);
  EXPECT_EQ(notADirectory.error().message(), "open " + Shown(dir_ + "/a") + ": not a directory");
  ASSERT_TRUE(MakeDirs(dir_ + "/x/y/z", 0755));
  EXPECT_EQ(Stat(dir_ + "/x/y/z")->type, FileType::Directory);
  EXPECT_FALSE(MakeDirs(dir_ + "/a/sub", 0755));  // "a" is a file
}

// Each fault of the file layer carries the kind that decisions read; a platform error keeps its errno for the
// message.
TEST_F(TempDir, FaultsCarryTheirKinds) {
  test::WriteFile(dir_ + "/file", "abc");
  ASSERT_TRUE(MakeDirs(dir_ + "/dir", 0755));
  auto file = File::OpenRead(dir_ + "/file");
  auto dir = DirHandle::Open(dir_);
  ASSERT_TRUE(file && dir);
  uint8_t buf[8];
  auto errorOf = [](const auto& r) { return r ? Error("succeeded") : r.error(); };
  const struct {
    const char* what;
    Error error;
    ErrorKind kind;
  } cases[] = {
      {"missing", errorOf(Stat(dir_ + "/missing")), ErrorKind::NotFound},
      {"missing, opened", errorOf(File::OpenRead(dir_ + "/missing")), ErrorKind::NotFound},
      {"below a missing directory", errorOf(Lstat(dir_ + "/missing/deeper")), ErrorKind::NotFound},
      {"created where a file stands", errorOf(File::CreateNew(dir_ + "/file", 0644)), ErrorKind::Exists},
      {"created in a directory where a file stands", errorOf(dir->CreateNew("file", 0644, "shown")),
       ErrorKind::Exists},
      {"a directory read as a file", errorOf(ReadFile(dir_ + "/dir")), ErrorKind::Platform},
      {"a file listed as a directory", errorOf(ListDir(dir_ + "/file")), ErrorKind::NotFound},
      {"read past the end", errorOf(file->ReadExactAt(0, buf)), ErrorKind::Corrupt},
      {"read after the end", errorOf(file->ReadExactAt(3, buf)), ErrorKind::Corrupt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.what << ": " << c.error.message();
    EXPECT_EQ(c.error.sys_errno() != 0, c.error.IsPlatform()) << c.what;
  }
}

// A path beyond the system's length limit fails at once, naming it, without creating any of its elements: a
// megabyte of one-letter elements must not be walked up one element at a time.
TEST_F(TempDir, MakeDirsRefusesAnOverlongPathWhole) {
#ifdef _WIN32
  const size_t lengths[] = {size_t(1) << 20};  // \\?\ paths reach 32,767 characters there
#else
  const size_t lengths[] = {size_t(4200), size_t(1) << 20};
#endif
  for (size_t length : lengths) {
    std::string path = dir_;
    while (path.size() < length) path += "/d";
    auto s = MakeDirs(path, 0755);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message() == "mkdir " + Shown(path) + ": file name too long")
        << s.error().message().substr(0, 200);
    auto first = Stat(dir_ + "/d");
    EXPECT_TRUE(!first && first.error().sys_errno() == ENOENT) << "an element was created";
  }
}

// Every kind of file that is not finished yet goes when the process is interrupted: a new file by path, a new file
// in an open directory (extraction's files written in place) and a temporary file in an open directory. Each row
// runs in a child process that writes part of the file and is interrupted with the file open.
TEST_F(TempDir, UnfinishedFilesAreRemovedOnInterrupt) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX signals and death tests (Ctrl+C under Wine is not tested)";
#else
  using Make = void (*)(const std::string& dir, int sig);
  const std::pair<const char*, Make> kinds[] = {
      {"by path", [](const std::string& dir, int sig) {
         auto f = File::CreateNew(dir + "/new", 0644);
         if (!f || !f->WriteAll(AsBytes("partial"))) std::_Exit(3);
         std::raise(sig);
       }},
      {"in an open directory", [](const std::string& dir, int sig) {
         auto d = DirHandle::Open(dir);
         if (!d) std::_Exit(3);
         auto f = d->CreateNew("new", 0644, dir + "/new");
         if (!f || !f->WriteAll(AsBytes("partial"))) std::_Exit(3);
         std::raise(sig);
       }},
      {"temporary in an open directory", [](const std::string& dir, int sig) {
         auto d = DirHandle::Open(dir);
         if (!d) std::_Exit(3);
         auto f = AtomicFile::CreateAt(*d, dir + "/new", 0644);
         if (!f || !f->Write(AsBytes("partial"))) std::_Exit(3);
         std::raise(sig);
       }},
  };
  for (const auto& [kind, make] : kinds) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      const std::string dir = dir_ + "/" + std::to_string(sig);
      ASSERT_TRUE(std::filesystem::create_directory(dir));
      EXPECT_EXIT(
          {
            RemoveRegisteredFilesOnInterrupt();
            make(dir, sig);
            std::_Exit(4);  // not reached: the signal ends the process
          },
          ::testing::ExitedWithCode(128 + sig), "")
          << kind << ", signal " << sig;
      EXPECT_EQ(test::ListTree(dir), std::set<std::string>{}) << kind << ", signal " << sig;
      std::filesystem::remove_all(dir);
    }
  }
#endif
}

}  // namespace
}  // namespace qarc::fs
