// What Windows decides about paths and permissions, through the built qarc.exe.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <set>
#include <string>

#include "base/fs.h"
#include "reader/archive_builder.h"
#include "reader/dest_path.h"
#include "test_util.h"

namespace qarc {
namespace {

std::wstring wide(const std::string& s) {
  std::wstring w(s.size() + 1, L'\0');
  w.resize(size_t(::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), int(w.size()))));
  return w;
}

bool isReadOnly(const std::string& path) {
  const DWORD a = ::GetFileAttributesW(wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY);
}

class WindowsTest : public test::ScratchTest {
 protected:
  test::Outcome qarc(const std::vector<std::string>& args) {
    return test::RunQarc(args, {.workDir = dir_, .timeoutSeconds = 120, .closedStdout = false, .whileRunning = {}});
  }
};

TEST_F(WindowsTest, BackslashesOfAnInputPathAreStoredAsSlashes) {
  test::WriteFileMakingDirs(path("tree/sub/deeper/a.txt"), "a");
  ASSERT_EQ(qarc({"create", "-q", "-o", "t.qarc", "tree\\sub"}).status, 0);
  auto listed = qarc({"list", "t.qarc"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find(" sub/deeper/a.txt\n"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find('\\'), std::string::npos) << listed.out;
}

TEST_F(WindowsTest, AReadOnlyFileIsStored0444AndRestoredReadOnly) {
  test::WriteFileMakingDirs(path("tree/ro.txt"), "keep");
  test::WriteFile(path("tree/rw.txt"), "change");
  ASSERT_TRUE(::SetFileAttributesW(wide(path("tree/ro.txt")).c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_EQ(qarc({"create", "-q", "-o", "t.qarc", "tree"}).status, 0);
  auto listed = qarc({"list", "t.qarc"});
  EXPECT_NE(listed.out.find("\n0444     4 "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\n0666     6 "), std::string::npos) << listed.out;
  auto extracted = qarc({"extract", "-q", "-o", "out", "t.qarc"});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_TRUE(isReadOnly(path("out/tree/ro.txt")));
  EXPECT_FALSE(isReadOnly(path("out/tree/rw.txt")));
  EXPECT_EQ(test::ReadFileText(path("out/tree/ro.txt")), "keep");
  // Extracting again replaces the read-only file as it replaces any other.
  EXPECT_EQ(qarc({"extract", "-q", "-o", "out", "t.qarc"}).status, 0);
}

// --preserve on Windows: the hidden and read-only attributes and the time to 100 ns come back; links and owners
// are not taken, which the run says once.
TEST_F(WindowsTest, PreserveKeepsHiddenReadOnlyAndTimes) {
  test::WriteFileMakingDirs(path("tree/hidden.txt"), "h");
  test::WriteFile(path("tree/both.txt"), "b");
  ASSERT_TRUE(::SetFileAttributesW(wide(path("tree/hidden.txt")).c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(::SetFileAttributesW(wide(path("tree/both.txt")).c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
  HANDLE h = ::CreateFileW(wide(path("tree/hidden.txt")).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const uint64_t ticks = 132000000001234567;  // 2019, with a fraction of a second
  FILETIME written{DWORD(ticks), DWORD(ticks >> 32)};
  ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &written));
  ::CloseHandle(h);
  auto created = qarc({"create", "--preserve", "-q", "-o", "t.qarc", "tree"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_NE(created.out.find("Warning: --preserve keeps no symbolic links, hard links or owners on this system; "
                             "links are read through.\n"),
            std::string::npos)
      << created.out;
  ASSERT_EQ(qarc({"extract", "-q", "-o", "out", "t.qarc"}).status, 0);
  auto attributes = [&](const char* rel) { return ::GetFileAttributesW(wide(path(rel)).c_str()); };
  EXPECT_TRUE(attributes("out/tree/hidden.txt") & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_FALSE(attributes("out/tree/hidden.txt") & FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(attributes("out/tree/both.txt") & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_TRUE(attributes("out/tree/both.txt") & FILE_ATTRIBUTE_READONLY);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(::GetFileAttributesExW(wide(path("out/tree/hidden.txt")).c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(uint64_t(data.ftLastWriteTime.dwLowDateTime) | uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32, ticks);
}

TEST_F(WindowsTest, NamesOutsideTheBasicPlaneRoundTrip) {
  const std::string name = "tree/\xF0\x9F\x98\x80-\xC3\xBC-\xE4\xB8\xAD.txt";  // U+1F600, ü, 中
  test::WriteFileMakingDirs(path(name), "smile");
  ASSERT_EQ(qarc({"create", "-q", "-o", "t.qarc", "tree"}).status, 0);
  auto listed = qarc({"list", "t.qarc"});
  EXPECT_NE(listed.out.find(name), std::string::npos) << listed.out;
  ASSERT_EQ(qarc({"extract", "-q", "-o", "out", "t.qarc"}).status, 0);
  EXPECT_EQ(test::ReadFileText(path("out/" + name)), "smile");
}

// A Windows name may hold an unpaired surrogate, which has no UTF-8 form: like a Latin-1 name on Linux it is never
// stored (nor taken for another file); the rest is, and the run says the backup is partial.
TEST_F(WindowsTest, ANameWithAnUnpairedSurrogateIsSkippedAndCounted) {
  test::WriteFileMakingDirs(path("in/ok.txt"), "ok");
  const std::wstring odd = wide(path("in")) + L"\\odd-\xD800.txt";
  HANDLE h = ::CreateFileW(odd.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) GTEST_SKIP() << "this file system does not hold a name with an unpaired surrogate";
  ::CloseHandle(h);
  // Its name as a listing gives it back; when the file system changed it, there is nothing to test.
  WIN32_FIND_DATAW found{};
  HANDLE f = ::FindFirstFileW((wide(path("in")) + L"\\odd-*").c_str(), &found);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  ::FindClose(f);
  if (std::wstring(found.cFileName) != L"odd-\xD800.txt")
    GTEST_SKIP() << "this file system does not keep an unpaired surrogate in a name";
  // A file named with U+FFFD, the usual replacement, must not be stored in its place.
  test::WriteFile(path("in/odd-\xEF\xBF\xBD.txt"), "another file");

  auto created = qarc({"create", "-o", "a.qarc", "in"});
  EXPECT_EQ(created.status, 1) << created.out << created.err;
  EXPECT_NE(created.out.find("odd-\xED\xA0\x80.txt: file name is not valid UTF-8\n"), std::string::npos)
      << created.out;
  EXPECT_EQ(created.err, "Error: 1 input(s) could not be read; the archive holds the rest.\n");
  ASSERT_EQ(qarc({"extract", "-q", "-o", "out", "a.qarc"}).status, 0);
  EXPECT_EQ(test::ListTree(path("out")),
            (std::set<std::string>{"in/", "in/ok.txt", "in/odd-\xEF\xBF\xBD.txt"}));
  EXPECT_EQ(test::ReadFileText(path("out/in/odd-\xEF\xBF\xBD.txt")), "another file");
}

// Names that open a device or that Windows changes on the way (a trailing dot or blank dropped) are refused as
// unsafe paths: nothing is written for them, the safe file beside them is, and the run ends with status 1.
TEST_F(WindowsTest, DeviceNamesAndNamesWindowsChangesAreRefused) {
  const std::vector<std::string> hostile = {"CONOUT$", "conout$.txt", "CONOUT$ ", "a/CONOUT$", "CONIN$",
                                            "COM\xc2\xb9", "lpt\xc2\xb2.txt", "a.", "b ", "dir./x", "...", ".. "};
  craft::ArchiveBuilder b;
  b.AddFile("safe.txt", "kept");
  for (const std::string& name : hostile) b.AddFile(name, "hostile: " + name);
  test::WriteFile(path("h.qarc"), b.Container());
  test::Outcome o = qarc({"extract", "-o", path("out"), path("h.qarc")});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  size_t refused = 0;
  for (size_t at = o.out.find(": unsafe path: "); at != std::string::npos; at = o.out.find(": unsafe path: ", at + 1))
    ++refused;
  EXPECT_EQ(refused, hostile.size()) << o.out;
  EXPECT_EQ(test::ListTree(path("out")), (std::set<std::string>{"safe.txt"}));
}

// Names Windows takes for one file — letter case, backslashes as separators — are one destination file: the later
// entry does not replace what this run wrote.
TEST_F(WindowsTest, CaseAndBackslashTwinsDoNotReplaceEachOther) {
  craft::ArchiveBuilder b;
  b.AddFile("A.txt", "upper");
  b.AddFile("a.txt", "lower");
  b.AddFile("x", "first x");
  b.AddFile("h/..\\x", "second x");
  test::WriteFile(path("t.qarc"), b.Container());
  test::Outcome o = qarc({"extract", "-o", path("out"), path("t.qarc")});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_NE(o.out.find("ERROR extracting a.txt: names the same file as A.txt, extracted before it: not overwritten"),
            std::string::npos) << o.out;
  EXPECT_EQ(test::ReadFileText(path("out/A.txt")), "upper");
  EXPECT_EQ(test::ReadFileText(path("out/x")), "first x");
}

// A drive-relative input ("C:in", the "in" of drive C's current directory) is stored under its real name, so the
// archive extracts with the same build.
TEST_F(WindowsTest, ADriveRelativeInputIsStoredUnderItsRealName) {
  test::WriteFileMakingDirs(path("in/a.txt"), "a");
  const std::string drive = dir_.substr(0, 2);  // the scratch directory's drive, the test's current one
  test::Outcome made = qarc({"create", "-o", path("d.qarc"), drive + "in"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_NE(made.out.find("is stored under its real name 'in'"), std::string::npos) << made.out;
  test::Outcome x = qarc({"extract", "-o", path("out"), path("d.qarc")});
  EXPECT_EQ(x.status, 0) << x.out << x.err;
  EXPECT_EQ(test::ReadFileText(path("out/in/a.txt")), "a");
}

// Paths beyond the old 260-character limit extract (the file layer writes through "\\?\"), CJK ones included.
TEST_F(WindowsTest, LongPathsExtract) {
  std::string long260, long400, cjk;
  while (long260.size() < 260) long260 += std::string(40, 'a') + "/";
  while (long400.size() < 400) long400 += std::string(60, 'b') + "/";
  for (int e = 0; e < 4; ++e) {
    for (int i = 0; i < 31; ++i) cjk += "\xe6\xbc\xa2";  // U+6F22, three bytes each
    cjk += "/";
  }
  craft::ArchiveBuilder b;
  for (const std::string* p : {&long260, &long400, &cjk}) b.AddFile(*p + "f.txt", "long " + std::to_string(p->size()));
  test::WriteFile(path("l.qarc"), b.Container());
  test::Outcome o = qarc({"extract", "-o", path("out"), path("l.qarc")});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  for (const std::string* p : {&long260, &long400, &cjk})
    EXPECT_EQ(test::ReadFileText(path("out/" + *p + "f.txt")), "long " + std::to_string(p->size()));
}

// Inputs in the "\\?\" and "\\.\" forms keep their prefix: every file of the tree is read and stored.
TEST_F(WindowsTest, PrefixedInputsAreWalkedWhole) {
  test::WriteFileMakingDirs(path("tree/sub/a.txt"), "a");
  std::string native = path("tree");
  std::replace(native.begin(), native.end(), '/', '\\');
  for (const std::string prefix : {"\\\\?\\", "\\\\.\\"}) {
    SCOPED_TRACE(prefix);
    test::Outcome made = qarc({"create", "-o", path("p.qarc"), prefix + native});
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    test::Outcome x = qarc({"extract", "-o", path("out"), path("p.qarc")});
    EXPECT_EQ(x.status, 0) << x.out << x.err;
    EXPECT_EQ(test::ReadFileText(path("out/tree/sub/a.txt")), "a");
  }
  EXPECT_EQ(fs::Clean("//?/C:/a/../../b"), "//?/C:/b");
  EXPECT_EQ(fs::Clean("//server/share/../x"), "//server/share/x");
}

// Exclusion and selection match names as the file system does: without regard to letter case, "\\" a separator.
TEST_F(WindowsTest, ExcludeAndSelectionIgnoreLetterCase) {
  test::WriteFileMakingDirs(path("in/Docs/A.TXT"), "a");
  test::WriteFileMakingDirs(path("in/Docs/b.txt"), "b");
  test::WriteFileMakingDirs(path("in/keep.txt"), "k");
  test::Outcome made = qarc({"create", "--exclude", "docs\\a.txt", "-o", path("c.qarc"), path("in")});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_EQ(made.out.find("A.TXT"), std::string::npos) << made.out;
  test::Outcome x = qarc({"extract", "-o", path("out"), path("c.qarc"), "IN\\docs"});
  EXPECT_EQ(x.status, 0) << x.out << x.err;
  EXPECT_EQ(test::ListTree(path("out")), (std::set<std::string>{"in/", "in/Docs/", "in/Docs/b.txt"}));
}

// A file another process holds open without sharing is named as such, not as a permission problem.
TEST_F(WindowsTest, AFileHeldOpenElsewhereIsSaidSo) {
  test::WriteFileMakingDirs(path("in/f.txt"), "new");
  ASSERT_EQ(qarc({"create", "-o", path("s.qarc"), path("in")}).status, 0);
  test::WriteFileMakingDirs(path("out/in/f.txt"), "old");
  HANDLE held = ::CreateFileW(wide(path("out/in/f.txt")).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  test::Outcome x = qarc({"extract", "-o", path("out"), path("s.qarc")});
  ::CloseHandle(held);
  EXPECT_EQ(x.status, 1) << x.out;
  EXPECT_NE(x.out.find("another process has the file open"), std::string::npos) << x.out;
}

// The line of `text` that starts with `head`, without its newline ("" when none does).
std::string lineStarting(const std::string& text, const std::string& head) {
  const size_t at = text.find(head);
  if (at == std::string::npos) return "";
  return text.substr(at, text.find('\n', at) - at);
}

// A path in a message reads in one spelling: the input or destination as given, and what lies below it joined
// with "\", in the warning's text and in the file layer's error it quotes alike.
TEST_F(WindowsTest, MessagesShowAPathInOneSpelling) {
  test::WriteFileMakingDirs(path("in/sub/held.txt"), "held");
  test::WriteFileMakingDirs(path("in/ok.txt"), "ok");
  auto native = [](std::string p) {
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
  };
  auto holdOpen = [](const std::string& p) {
    return ::CreateFileW(wide(p).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  };
  HANDLE held = holdOpen(path("in/sub/held.txt"));
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  for (const std::string prefix : {"", "\\\\?\\"}) {
    SCOPED_TRACE(prefix);
    const std::string in = prefix + native(path("in"));
    test::Outcome made = qarc({"create", "-o", path("c.qarc"), in, in + "\\gone"});
    EXPECT_EQ(made.status, 1) << made.out << made.err;
    const std::string file = in + "\\sub\\held.txt";
    const std::string failed = lineStarting(made.out, "Warning: Failed to read file ");
    EXPECT_TRUE(failed.starts_with("Warning: Failed to read file " + file + ": ")) << made.out;
    EXPECT_TRUE(failed.ends_with(" " + file + ": another process has the file open")) << made.out;
    EXPECT_NE(made.out.find("Warning: Input path '" + in + "\\gone' does not exist and will be skipped.\n"),
              std::string::npos) << made.out;
  }
  ::CloseHandle(held);

  test::WriteFileMakingDirs(path("out/in/ok.txt"), "old");
  held = holdOpen(path("out/in/ok.txt"));
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::string out = native(path("out"));
  test::Outcome x = qarc({"extract", "-o", out, path("c.qarc")});
  ::CloseHandle(held);
  EXPECT_EQ(x.status, 1) << x.out;
  EXPECT_EQ(lineStarting(x.out, "ERROR extracting in/ok.txt: "),
            "ERROR extracting in/ok.txt: rename " + out + "\\in\\ok.txt: another process has the file open")
      << x.out;
}

TEST(WindowsPathRules, TheNativeRulesRefuseDrivesAndVolumeNames) {
  static_assert(kNativePathRules == PathRules::Windows);
  for (const char* stored : {"C:/Windows/evil.dll", "C:evil.txt", "\\\\?\\C:\\evil.txt", "\\\\server\\share\\x",
                             "a\\..\\..\\evil.txt", "/abs.txt", "NUL", "dir/file.txt:stream"})
    EXPECT_FALSE(destinationPath("C:/dest", stored)) << stored;
  EXPECT_EQ(*destinationRelative("a\\b/c.txt"), "a/b/c.txt");
}

}  // namespace
}  // namespace qarc
