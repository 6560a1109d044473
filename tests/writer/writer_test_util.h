// Shared fixture for the writer tests: a scratch directory with file helpers, an environment of its own for the runs
// (tests fix its random source and clock), and a decoder for what the writers produce.
#pragma once

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>

#include <sstream>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/fs.h"
#include "format/file_entry.h"
#include "format/header.h"
#include "protect/seal.h"
#include "protect/zstd_profile.h"
#include "test_util.h"

namespace qarc::testing {

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

class WriterTest : public test::ScratchTest {
 protected:
  std::string P(const std::string& rel) const { return path(rel); }
  void Write(const std::string& rel, std::string_view content, mode_t mode = 0644) const {
    fs::MakeDirs(fs::Dir(P(rel)), 0755);
    test::WriteFile(P(rel), content);
    std::filesystem::permissions(test::nativePath(P(rel)), std::filesystem::perms(mode),
                                 std::filesystem::perm_options::replace);
  }
  void Mkdir(const std::string& rel) const { ASSERT_TRUE(fs::MakeDirs(P(rel), 0755)); }
  void Symlink(const std::string& target, const std::string& rel) const {
    std::error_code ec;
    std::filesystem::create_symlink(test::nativePath(target), test::nativePath(P(rel)), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  Bytes Read(const std::string& path) const {
    auto data = fs::ReadFile(path);
    EXPECT_TRUE(data) << path;
    return data ? *data : Bytes{};
  }
  std::vector<std::string> Ls(const std::string& rel = "") const {
    auto names = fs::ListDir(rel.empty() ? dir_ : P(rel));
    return names ? *names : std::vector<std::string>{};
  }
  // True when permission bits really keep this process out (not so for root).
  static bool PermissionsApply() {
#ifdef _WIN32
    return false;  // no permission bits keep the owner out there
#else
    return ::geteuid() != 0;
#endif
  }

  Environment env_;  // the runs' environment
};

struct FooterFields {
  uint64_t MainIndexOffset, MainIndexLength, MetadataFECBlockOffset, MetadataFECBlockLength;
  uint32_t FooterChecksum;
  std::string Magic;
};

inline FooterFields DecodeFooter(ByteSpan file) {
  const uint8_t* p = file.data() + file.size() - FooterSize;
  return {LoadU64(p), LoadU64(p + 8), LoadU64(p + 16), LoadU64(p + 24), LoadU32(p + 32),
          std::string(reinterpret_cast<const char*>(p + 36), 4)};
}

// A container split into its parts, with the index opened (under `key` when sealed) and decoded.
struct Container {
  Bytes file;
  MainHeader header;
  FooterFields footer;
  Bytes indexBlock;
  Bytes indexCbor;
  std::vector<FileEntry> entries;
};

// Fills `c` from the container at `path`; stops at the first part that does not open.
inline void OpenContainerInto(Container& c, const std::string& path, const SecretKey* key) {
  auto file = fs::ReadFile(path);
  ASSERT_TRUE(file) << path;
  c.file = std::move(*file);
  ASSERT_GE(c.file.size(), HeaderSize + FooterSize);
  auto header = MainHeader::Decode(c.file);
  ASSERT_TRUE(header) << header.error().message();
  c.header = *header;
  c.footer = DecodeFooter(c.file);
  ByteSpan all(c.file);
  auto idx = all.subspan(c.header.FileIndexOffset, c.header.FileIndexLength);
  c.indexBlock.assign(idx.begin(), idx.end());
  Bytes compressed = c.indexBlock;
  if (c.header.EncryptionMode != 0) {
    auto opened = DecryptAESGCM(c.indexBlock, *key);
    ASSERT_TRUE(opened);
    compressed = *opened;
  }
  auto cbor = ZstdDecompress(compressed);
  ASSERT_TRUE(cbor);
  c.indexCbor = *cbor;
  auto entries = DeserializeIndex(c.indexCbor);
  ASSERT_TRUE(entries) << entries.error().message();
  c.entries = *entries;
}

inline Container OpenContainer(const std::string& path, const SecretKey* key = nullptr) {
  Container c;
  OpenContainerInto(c, path, key);
  return c;
}

}  // namespace qarc::testing
