/*
 * Creates a file, then tries to create it again where a file or a link already stands; those
 * attempts must fail with EEXIST and leave everything as it was.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "test_util.h"

namespace qarc::fs {
namespace {

// CreateNew never follows or truncates what already stands at the path, a dangling link included.
TEST(CreateNewTest, CreatesOnlyWhereNothingStands) {
  const test::ScratchDir scratch("createnew");
  const std::string& dir = scratch.path();
  auto f = File::CreateNew(dir + "/new", 0640);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->WriteAll(AsBytes("data")));
  auto info = Stat(dir + "/new");
  ASSERT_TRUE(info);
#ifdef _WIN32
  EXPECT_EQ(info->mode & 0777, 0666u);  // only the owner-write bit counts there
  const std::vector<std::string> names = {"/new"};
#else
  // The process's umask takes bits away from the mode asked for: with a umask of 077, 0640 becomes
  // 0600.
  EXPECT_EQ(info->mode & 0777, 0640 & ~Umask());
  std::filesystem::create_symlink(dir + "/nowhere", dir + "/dangling");
  const std::vector<std::string> names = {"/new", "/dangling"};
#endif
  for (const std::string& name : names) {
    auto again = File::CreateNew(dir + name, 0644);
    ASSERT_FALSE(again) << name;
    EXPECT_EQ(again.error().sys_errno(), EEXIST);
    EXPECT_EQ(again.error().message(), "open " + Shown(dir + name) + ": file exists");
  }
  // An open that followed the dangling link would have created its target.
  EXPECT_FALSE(std::filesystem::exists(dir + "/nowhere"));
  // The first content is still there, so the failed second attempt didn't truncate the file.
  EXPECT_EQ(test::ReadFileText(dir + "/new"), "data");
}

}  // namespace
}  // namespace qarc::fs
