// What Windows decides about paths and permissions, through the built qarc.exe.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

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

TEST_F(WindowsTest, NamesOutsideTheBasicPlaneRoundTrip) {
  const std::string name = "tree/\xF0\x9F\x98\x80-\xC3\xBC-\xE4\xB8\xAD.txt";  // U+1F600, ü, 中
  test::WriteFileMakingDirs(path(name), "smile");
  ASSERT_EQ(qarc({"create", "-q", "-o", "t.qarc", "tree"}).status, 0);
  auto listed = qarc({"list", "t.qarc"});
  EXPECT_NE(listed.out.find(name), std::string::npos) << listed.out;
  ASSERT_EQ(qarc({"extract", "-q", "-o", "out", "t.qarc"}).status, 0);
  EXPECT_EQ(test::ReadFileText(path("out/" + name)), "smile");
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
