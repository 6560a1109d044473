/*
 * Checks how an archive entry's path is joined to the destination directory and which entry paths
 * are refused. Each test feeds strings to destinationPath, which returns the joined path or an
 * error whose message quotes the entry path. The rule set is an explicit argument, so POSIX and
 * Windows behaviour are both exercised whatever the host. The tests create no files.
 */
#include "reader/dest_path.h"

#include <gtest/gtest.h>

#include <string>

namespace qarc {
namespace {

using namespace std::string_literals;

// The entry path is cleaned before it is joined: "./a//b/" gives out/a/b, and "a/../b" is accepted
// because it never climbs above its start. A ".." in the destination itself is kept, and "..x" is
// an ordinary name.
TEST(DestPathTest, AcceptsPathsInsideTheDestination) {
  struct Case { std::string dest, path, want; } cases[] = {
      {"out", "a.txt", "out/a.txt"},
      {"out", "d/e/f.bin", "out/d/e/f.bin"},
      {"out", "./a//b/", "out/a/b"},
      {"out", "a/../b", "out/b"},
      {"out/", "x", "out/x"},
      {".", "x", "x"},
      {"/tmp/o", "x/y", "/tmp/o/x/y"},
      {"../up", "x", "../up/x"},
      {"out", "..x", "out/..x"},
      {"out", "a\\..\\..\\b", "out/a\\..\\..\\b"},  // a backslash is an ordinary byte here
      {"out", "C:x", "out/C:x"},
  };
  for (const auto& c : cases) {
    auto got = destinationPath(c.dest, c.path, PathRules::Posix);
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

TEST(DestPathTest, RefusesUnsafePaths) {
  // Paths that clean to the destination itself, such as "a/..", are refused too. The s suffix
  // keeps the bytes after the NUL, where a plain literal would end at "a". The messages are raw
  // strings, so their escapes are literal characters.
  struct Case { std::string path, message; } cases[] = {
      {"", R"(unsafe path: "")"},
      {"../x", R"(unsafe path: "../x")"},
      {"/abs", R"(unsafe path: "/abs")"},
      {"//abs", R"(unsafe path: "//abs")"},
      {"a/../../x", R"(unsafe path: "a/../../x")"},
      {".", R"(unsafe path: ".")"},
      {"a/..", R"(unsafe path: "a/..")"},
      {"./", R"(unsafe path: "./")"},
      {"..", R"(unsafe path: "..")"},
      {"a\0b"s, R"(unsafe path: "a\x00b")"},
      {"/x\n\"\\\x7f", R"(unsafe path: "/x\n\"\\\x7f")"},
  };
  for (const auto& c : cases) {
    auto got = destinationPath("out", c.path, PathRules::Posix);
    // The streamed *got is evaluated only when the assertion fails, which is when a value exists.
    ASSERT_FALSE(got) << c.path << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// Containment is decided on path elements: a sibling sharing the destination's name as a prefix is outside.
TEST(DestPathTest, SiblingWithSharedPrefixIsOutside) {
  EXPECT_FALSE(destinationPath("out", "../out-evil/x", PathRules::Posix));
  // Joined, this would be /d/out-evil, which a plain string comparison would take to start with
  // /d/out.
  EXPECT_FALSE(destinationPath("/d/out", "../out-evil", PathRules::Posix));
  auto back = destinationPath("out", "../out/x", PathRules::Posix);
  EXPECT_FALSE(back) << "an entry that leaves the destination is refused even when it comes back";
}

TEST(DestPathTest, WindowsRules) {
  struct Accept { std::string dest, path, want; } accepted[] = {
      {"out", "a/b.txt", "out\\a\\b.txt"},
      {"out", "a\\b.txt", "out\\a\\b.txt"},
      {"C:\\dst", "a\\..\\b", "C:\\dst\\b"},
      {"C:\\", "x", "C:\\x"},
      {"\\\\srv\\share\\o", "x", "\\\\srv\\share\\o\\x"},
      {"out", "console.txt", "out\\console.txt"},
      {"out", "com10", "out\\com10"},
      {"out", "conout", "out\\conout"},
      {"out", ".hidden/a.b", "out\\.hidden\\a.b"},
  };
  for (const auto& c : accepted) {
    auto got = destinationPath(c.dest, c.path, PathRules::Windows);
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.path;
  }
  const std::string refused[] = {
      "",        "..\\x",    "a\\..\\..\\x", "\\abs",     "\\\\srv\\share\\x", "C:x",   "C:\\x", "c:/x",
      "a/b:ads", "NUL",      "con.txt",      "d/COM1",    "lpt9.log",          "a\\..", ".",     "a\0b"s,
      // Devices beyond the classic set, with extensions, trailing blanks and in any element.
      "CONOUT$", "conout$.txt", "CONOUT$ ", "a/CONOUT$", "CONIN$", "conin$.log", "COM\xc2\xb9", "lpt\xc2\xb3.txt",
      "d/Com\xc2\xb2 .x",
      // Elements Windows changes: a trailing dot or blank is dropped.
      "a.", "b ", "dir./x", "...", ".. ", "x/y. ",
  };
  for (const auto& path : refused)
    EXPECT_FALSE(destinationPath("out", path, PathRules::Windows)) << path;
  // In the raw string both backslashes are literal: the path's single one is doubled by the
  // quoting.
  EXPECT_EQ(destinationPath("out", "C:\\x", PathRules::Windows).error().message(), R"(unsafe path: "C:\\x")");
}

}  // namespace
}  // namespace qarc
