#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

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
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640 & ~Umask());

  ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), (dir + "/dangling").c_str()), 0);
  for (const char* name : {"/new", "/dangling"}) {
    auto again = File::CreateNew(dir + name, 0644);
    ASSERT_FALSE(again) << name;
    EXPECT_EQ(again.error().sys_errno(), EEXIST);
    EXPECT_EQ(again.error().message(), "open " + dir + name + ": file exists");
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/nowhere"));
  EXPECT_EQ(test::ReadFileText(dir + "/new"), "data");
}

}  // namespace
}  // namespace qarc::fs
