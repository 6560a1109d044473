// `create --preserve` and the extraction of what it keeps, through the built binary: a tree of every kind comes
// back equal under lstat (kind, mode, size, time to 100 ns, owner, link target, shared inode, extended attributes,
// holes); without the option the archive holds regular files only, as it always did.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/fs_meta.h"
#include "reader/extract.h"
#include "test_util.h"

namespace qarc {
namespace {

#ifndef _WIN32

using test::Outcome;

// The extended attributes of `path` itself, sorted by name; the empty map where the file system keeps none.
std::map<std::string, std::string> xattrsOf(const std::string& path) {
  std::map<std::string, std::string> out;
  char names[4096];
  // The call returns the names as one run of NUL-terminated strings and n is their total length.
  // On an error, or when the list is longer than the buffer, n is -1, so the loop never starts and
  // the map stays empty.
  const ssize_t n = ::llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; n > 0 && at < n; at += ssize_t(std::strlen(names + at)) + 1) {
    char value[4096];
    const ssize_t v = ::lgetxattr(path.c_str(), names + at, value, sizeof value);
    // A value that cannot be read, or is longer than the buffer, leaves its name out of the map.
    if (v >= 0) out[names + at] = std::string(value, size_t(v));
  }
  return out;
}

// A POSIX access ACL granting user `uid` read: owner rw-, named user r--, group r--, mask r--, others r--.
std::string accessAcl(uint32_t uid) {
  std::string acl;
  // Appends the value as four bytes, lowest first: 65534 (0xFFFE) becomes FE FF 00 00.
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) acl.push_back(char(v >> (8 * i))); };
  // Each entry takes eight bytes: tag and permissions in two bytes each, low byte first, then the
  // id in four. With the version word before them, the five entries make 4 + 5 * 8 = 44 bytes.
  auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
    acl.push_back(char(tag)), acl.push_back(char(tag >> 8)), acl.push_back(char(perm)), acl.push_back(char(perm >> 8));
    u32(id);
  };
  u32(2);  // version
  // Only the named user carries a real id; the other entries hold the undefined id, ~0u. The
  // kernel accepts the entries only in this order of tags, and it requires the mask entry as soon
  // as a named user is present.
  entry(0x01, 6, ~0u);
  entry(0x02, 4, uid);
  entry(0x04, 4, ~0u);
  entry(0x10, 4, ~0u);
  entry(0x20, 4, ~0u);
  return acl;
}

// Sets the modification time alone: UTIME_OMIT keeps the access time, and AT_SYMLINK_NOFOLLOW
// changes a link itself instead of its target. A failed ASSERT returns from this helper only, so
// the calling test goes on with a failure recorded.
void setTime(const std::string& path, int64_t sec, long nsec) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The result of an lstat; when the call failed, `ok` is false and `st` must not be relied on.
struct Stat {
  struct stat st {};
  bool ok = false;
};
Stat lstatOf(const std::string& path) {
  Stat s;
  s.ok = ::lstat(path.c_str(), &s.st) == 0;
  return s;
}

std::string linkOf(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink writes no terminating NUL, so the string is built from the returned length.
  return n < 0 ? std::string("<none>") : std::string(buf, size_t(n));
}

// Builds a source tree under dir_/src and compares it with an extraction under dir_/out.
// makeTree() must run before expectEqualTrees(): it finds out what the file system supports and
// leaves that in `holes_`, `xattrs_` and `sparseSize_`, which decide what the comparison may
// demand.
class PreserveTest : public test::ScratchTest {
 protected:
  std::string src(const std::string& rel) const { return dir_ + "/src/" + rel; }
  std::string out(const std::string& rel) const { return dir_ + "/out/" + rel; }

  // The tree of every kind under src/tree. Rows the file system can't hold are named in `skipped_`.
  void makeTree() {
    namespace sfs = std::filesystem;
    test::WriteFileMakingDirs(src("tree/file.txt"), "contents\n");
    test::WriteFileMakingDirs(src("tree/sub/inner"), "inner\n");
    sfs::create_directories(src("tree/private"));
    sfs::create_directories(src("tree/shared"));
    sfs::create_directories(src("tree/empty"));
    test::WriteFile(src("tree/shared/note"), std::string_view("n"));
    // Modes are set by chmod after creation because the umask trims those given at creation. For
    // the setuid file below, the order matters too: writing to a file can clear that bit.
    ASSERT_EQ(::chmod(src("tree/private").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(src("tree/shared").c_str(), 01777), 0);
    ASSERT_EQ(::symlink("file.txt", src("tree/to-file").c_str()), 0);
    ASSERT_EQ(::symlink("sub", src("tree/to-dir").c_str()), 0);
    ASSERT_EQ(::symlink("../../nowhere/at all", src("tree/dangling").c_str()), 0);
    ASSERT_EQ(::link(src("tree/file.txt").c_str(), src("tree/sub/hard").c_str()), 0);
    test::WriteFile(src("tree/setuid"), std::string_view("#!/bin/sh\n"));
    ASSERT_EQ(::chmod(src("tree/setuid").c_str(), 04755), 0);
    test::WriteFile(src("tree/attrs"), std::string_view("a"));
    // A refused attribute is recorded and not fatal, so the remaining kinds are still tested where
    // the file system keeps no attributes.
    if (::setxattr(src("tree/attrs").c_str(), "user.note", "kept", 4, 0) != 0)
      skipped_.push_back("user xattr: " + std::string(std::strerror(errno)));
    const std::string acl = accessAcl(65534);
    if (::setxattr(src("tree/attrs").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
      skipped_.push_back("ACL: " + std::string(std::strerror(errno)));
    // 1 GiB with 4 KiB of data in the middle, holes around it, where the file system makes holes and the build
    // looks for them; elsewhere 1 MiB, so that a dense extraction stays small.
    auto sparse = [&](uint64_t size) {
      // Only the 4 KiB at size / 2 are written; Resize then sets the full length. For 1 MiB the
      // data covers bytes 524288 to 528383, with a hole possible on either side.
      auto f = fs::File::CreateNew(src("tree/sparse"), 0644);
      ASSERT_TRUE(f);
      ASSERT_TRUE(f->WriteAt(size / 2, test::RandomBytes(4096, 5)));
      ASSERT_TRUE(f->Resize(size));
    };
    sparse(uint64_t(1) << 20);
    // st_blocks counts units of 512 bytes. A dense 1 MiB file needs at least 2048 of them, which
    // is not below 1 << 20 bytes, while 4 KiB of data in a sparse file needs about 8. Both
    // conditions must hold before the 1 GiB file is made.
    holes_ = lstatOf(src("tree/sparse")).st.st_blocks * 512 < (1 << 20) && fs::HasHoles(src("tree/sparse"), 1u << 20);
    if (holes_) {
      // The trial file goes first, since the lambda creates a file under the same name again.
      ASSERT_EQ(::unlink(src("tree/sparse").c_str()), 0);
      sparseSize_ = uint64_t(1) << 30;
      sparse(sparseSize_);
    } else {
      skipped_.push_back("sparse 1 GiB: no holes here, or this build does not look for them (1 MiB instead)");
    }
    auto attrs = fs::ReadXattrs(src("tree/attrs"));
    // When neither attribute above could be set, the map read back may be empty; comparing
    // attributes would then prove nothing and is switched off.
    xattrs_ = attrs && !attrs->empty();
    if (!xattrs_) skipped_.push_back("xattrs: this build or file system keeps none");
    // Giving a file to another owner needs root, so this row exists only then, and the list of
    // rows and the expected entry count follow the same condition.
    if (::geteuid() == 0) {
      test::WriteFile(src("tree/owned"), std::string_view("o"));
      ASSERT_EQ(::lchown(src("tree/owned").c_str(), 4321, 8765), 0);
    }
    // Times come last, because writing a file or adding an entry to a directory would set its
    // modification time anew.
    setTime(src("tree/file.txt"), 1600000000, 123456789);
    setTime(src("tree/to-file"), 1500000000, 987654300);
    setTime(src("tree/private"), 1400000000, 500000000);
  }

  // Every row of the tree compared between src and out.
  void expectEqualTrees() {
    const char* rows[] = {"tree",          "tree/file.txt", "tree/sub",    "tree/sub/inner", "tree/private",
                          "tree/shared",   "tree/shared/note", "tree/empty", "tree/to-file",  "tree/to-dir",
                          "tree/dangling", "tree/sub/hard", "tree/setuid", "tree/attrs",     "tree/sparse"};
    std::vector<std::string> all(std::begin(rows), std::end(rows));
    if (::geteuid() == 0) all.push_back("tree/owned");
    for (const std::string& row : all) {
      SCOPED_TRACE(row);
      const Stat a = lstatOf(src(row)), b = lstatOf(out(row));
      // A missing entry ends the whole comparison here, as the fields of a failed lstat mean
      // nothing.
      ASSERT_TRUE(a.ok && b.ok);
      EXPECT_EQ(b.st.st_mode, a.st.st_mode) << std::oct << b.st.st_mode << " vs " << a.st.st_mode;
      // A directory's size depends on the file system and on its history, so it is not compared.
      if (!S_ISDIR(a.st.st_mode)) {
        EXPECT_EQ(b.st.st_size, a.st.st_size);
      }
      EXPECT_EQ(b.st.st_mtim.tv_sec, a.st.st_mtim.tv_sec);
      // Times are kept in steps of 100 ns: 123456789 ns may come back as 123456700, and both give
      // 1234567 here.
      EXPECT_EQ(b.st.st_mtim.tv_nsec / 100, a.st.st_mtim.tv_nsec / 100);
      if (::geteuid() == 0) {
        EXPECT_EQ(b.st.st_uid, a.st.st_uid);
        EXPECT_EQ(b.st.st_gid, a.st.st_gid);
      }
      if (S_ISLNK(a.st.st_mode)) {
        EXPECT_EQ(linkOf(out(row)), linkOf(src(row)));
      } else if (xattrs_) {
        EXPECT_EQ(xattrsOf(out(row)), xattrsOf(src(row)));
      }
      // The size limit leaves out the sparse file, which has at least 1 MiB, so that up to 1 GiB
      // is not read into memory; its middle is checked separately below.
      if (S_ISREG(a.st.st_mode) && a.st.st_size < (1 << 20)) {
        EXPECT_EQ(test::ReadFileText(out(row)), test::ReadFileText(src(row)));
      }
    }
    // Equal contents would also fit two separate copies; only the shared inode shows that the link
    // was restored as a link.
    EXPECT_EQ(lstatOf(out("tree/sub/hard")).st.st_ino, lstatOf(out("tree/file.txt")).st.st_ino);
    const Stat sparse = lstatOf(out("tree/sparse"));
    if (holes_) {
      EXPECT_LT(sparse.st.st_blocks * 512, 1 << 20) << "the holes were written out";
    }
    auto head = fs::File::OpenRead(out("tree/sparse"));
    ASSERT_TRUE(head);
    Bytes middle(4096);
    ASSERT_TRUE(head->ReadExactAt(sparseSize_ / 2, middle));
    EXPECT_EQ(middle, test::RandomBytes(4096, 5));
    // The rows above cannot reveal an entry that exists only in the output; comparing both
    // listings does.
    EXPECT_EQ(test::ListTree(dir_ + "/out"), test::ListTree(dir_ + "/src"));
  }

  std::vector<std::string> skipped_;
  bool holes_ = false, xattrs_ = false;
  uint64_t sparseSize_ = uint64_t(1) << 20;
};

TEST_F(PreserveTest, EveryKindRoundTrips) {
  makeTree();
  for (const std::string& s : skipped_) std::cout << "[ SKIPPED ROW ] " << s << "\n";
  Outcome c = test::RunQarc({"create", "--preserve", "-q", "-o", dir_ + "/a.qarc", src("tree")});
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_EQ(c.err, "");
  Outcome x = test::RunQarc({"extract", "-q", "-o", dir_ + "/out", dir_ + "/a.qarc"});
  ASSERT_EQ(x.status, 0) << x.out << x.err;
  // Directories and links count as entries, as does the root "tree" itself: 15 rows, and
  // "tree/owned" as the sixteenth for root.
  const int entries = ::geteuid() == 0 ? 16 : 15;
  EXPECT_EQ(x.out, "Reading archive index...\nFound " + std::to_string(entries) +
                       " file entries. Grouping and starting extraction...\n\nExtraction complete.\n");
  EXPECT_EQ(x.err, "");
  expectEqualTrees();

  // The same archive split: hard links name their first entry's chunks, nothing is stored twice.
  Outcome s = test::RunQarc({"create", "--preserve", "-q", "--split", "1MB", "-o", dir_ + "/s.qarc", src("tree")});
  ASSERT_EQ(s.status, 0) << s.out << s.err;
  // Without this the second comparison could pass on files left by the first extraction.
  test::RemoveTree(dir_ + "/out");
  Outcome sx = test::RunQarc({"extract", "-q", "-o", dir_ + "/out", dir_ + "/s.qarc"});
  ASSERT_EQ(sx.status, 0) << sx.out << sx.err;
  expectEqualTrees();
  Outcome t = test::RunQarc({"test", dir_ + "/a.qarc"});
  EXPECT_EQ(t.status, 0) << t.out << t.err;
}

TEST_F(PreserveTest, ListShowsKindsAndTargets) {
  std::filesystem::create_directories(src("t/d"));
  test::WriteFile(src("t/f"), std::string_view("x"));
  ASSERT_EQ(::link(src("t/f").c_str(), src("t/g").c_str()), 0);
  ASSERT_EQ(::symlink("f", src("t/l").c_str()), 0);
  ASSERT_EQ(::symlink("\x1b[2J", src("t/ctl").c_str()), 0);
  // "t/g" is absent because it shares the inode, and so the time, of "t/f". The directory "t" gets
  // its time after its entries were created; the chmod calls below do not change modification
  // times.
  for (const char* p : {"t", "t/d", "t/f", "t/l", "t/ctl"}) setTime(src(p), 1600000000, 0);
  ASSERT_EQ(::chmod(src("t").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(src("t/d").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(src("t/f").c_str(), 0640), 0);
  ASSERT_EQ(test::RunQarc({"create", "--preserve", "-q", "-o", dir_ + "/a.qarc", src("t")}).status, 0);
  Outcome l = test::RunQarc({"list", dir_ + "/a.qarc"});
  ASSERT_EQ(l.status, 0) << l.err;
  // The totals add up from the rows: sizes 4 + 1 + 1 + 1 = 7 and stored bytes 17 + 14 + 14 = 45.
  // The hard link counts its size but stores nothing, and the control character in a link target
  // is printed escaped.
  EXPECT_EQ(l.out,
            "Mode   Size  Stored  CRC32     Modified (UTC)       Path\n"
            "d0755     0       0  ffffffff  2020-09-13 12:26:40  t\n"
            "l0777     4      17  bdcc322c  2020-09-13 12:26:40  t/ctl -> \"\\x1b[2J\"\n"
            "d0700     0       0  ffffffff  2020-09-13 12:26:40  t/d\n"
            "-0640     1      14  8cdc1683  2020-09-13 12:26:40  t/f\n"
            "h0640     1       0  8cdc1683  2020-09-13 12:26:40  t/g -> t/f\n"
            "l0777     1      14  76d32be0  2020-09-13 12:26:40  t/l -> f\n"
            "6 file(s), 7 bytes, 45 stored\n");
  Outcome j = test::RunQarc({"list", "--json", dir_ + "/a.qarc"});
  ASSERT_EQ(j.status, 0);
  EXPECT_NE(j.out.find("\"path\":\"t/g\",\"size\":1,\"stored\":0,\"crc32\":\"8cdc1683\",\"mode\":\"0640\","
                       "\"mtime\":\"2020-09-13T12:26:40Z\",\"chunks\":1,\"type\":\"hardlink\",\"link\":\"t/f\""),
            std::string::npos)
      << j.out;
  EXPECT_NE(j.out.find("\"type\":\"symlink\",\"link\":\"\\u001b[2J\""), std::string::npos) << j.out;
}

// Without --preserve: regular files only, links read through, the nine permission bits and whole seconds, no pair
// beyond the 17 — the archive every reader of the format has always read.
TEST_F(PreserveTest, WithoutTheOptionOnlyFilesAsBefore) {
  makeTree();
  Outcome c = test::RunQarc({"create", "-q", "-o", dir_ + "/a.qarc", src("tree")});
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  auto index = ReadFileIndex(dir_ + "/a.qarc", "");
  ASSERT_TRUE(index) << index.error().message();
  for (const FileEntry& e : index->entries) {
    SCOPED_TRACE(e.Path);
    EXPECT_EQ(e.Type, "file");
    EXPECT_LE(e.Permissions, 0777);
    // Ten million steps of 100 ns make one second, so a remainder of zero means that the fraction
    // given to file.txt was dropped.
    EXPECT_EQ(e.ModificationTime % 10000000, 0);
    EXPECT_EQ(e.Extras.get(), nullptr);
    EXPECT_NE(e.Path, "tree/dangling");
  }
  const std::string tree = src("tree");
  // Links are read through, so "dangling" fails on opening and "to-dir" on reading a directory.
  // Both are only warned about, and the run still ends with status 0.
  EXPECT_EQ(c.out, "Collecting files and preparing data...\nWarning: Failed to read file " + tree + "/dangling: open " +
                       tree + "/dangling: no such file or directory\nWarning: Failed to read file " + tree +
                       "/to-dir: read " + tree + "/to-dir: is a directory\n\nFile '" + dir_ +
                       "/a.qarc' created successfully.\n");
}

// Owners are given back only when asked and allowed: --no-owner leaves the extracting user's.
TEST_F(PreserveTest, NoOwnerKeepsTheExtractingUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "owners are restored only when running as root";
  test::WriteFileMakingDirs(src("o/f"), "x");
  ASSERT_EQ(::lchown(src("o/f").c_str(), 4321, 8765), 0);
  ASSERT_EQ(test::RunQarc({"create", "--preserve", "-q", "-o", dir_ + "/a.qarc", src("o")}).status, 0);
  ASSERT_EQ(test::RunQarc({"extract", "-q", "--no-owner", "-o", dir_ + "/out", dir_ + "/a.qarc"}).status, 0);
  // The test runs as root here, so the extracting user is uid 0.
  EXPECT_EQ(lstatOf(out("o/f")).st.st_uid, 0u);
  // The same archive extracted without the option restores 4321, which shows that the owner was
  // stored and that --no-owner alone made the difference.
  ASSERT_EQ(test::RunQarc({"extract", "-q", "-o", dir_ + "/out2", dir_ + "/a.qarc"}).status, 0);
  EXPECT_EQ(lstatOf(dir_ + "/out2/o/f").st.st_uid, 4321u);
}

#endif  // _WIN32

}  // namespace
}  // namespace qarc
