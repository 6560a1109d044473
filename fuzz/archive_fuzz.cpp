// Extraction of arbitrary container bytes: never crashes, never writes outside the destination directory.
//
// Input: the container's bytes, optionally followed by data-block files, each part introduced by the delimiter
// below: part 0 is written to <tmp>/a.qarc, part n (n >= 1) to <tmp>/a.qarc<n-1>. Sealed inputs are opened with
// the password "pw"; inputs whose header asks for more than 64 key-derivation iterations are passed over so a run
// measures the decoder, not PBKDF2.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/fs.h"
#include "reader/extract.h"

namespace {

constexpr std::string_view kDelimiter = "\n--QARC-BLOCK--\n";

void RemoveTree(const std::string& path) {
  auto st = qarc::fs::Lstat(path);
  if (st && st->type == qarc::fs::FileType::Directory) {
    if (auto names = qarc::fs::ListDir(path))
      for (auto& n : *names) RemoveTree(path + "/" + n);
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

void WriteFile(const std::string& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) __builtin_trap();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size >= 259 && data[126] != 0 && qarc::LoadU32(data + 255) > 64) return 0;

  static std::string root = [] {
    char tmpl[] = "/tmp/qarc-fuzz-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  RemoveTree(root + "/w");
  std::string work = root + "/w";
  if (::mkdir(work.c_str(), 0700) != 0) __builtin_trap();

  int part = 0;
  while (true) {
    size_t cut = input.find(kDelimiter);
    std::string name = part == 0 ? "a.qarc" : "a.qarc" + std::to_string(part - 1);
    WriteFile(work + "/" + name, input.substr(0, cut));
    ++part;
    if (cut == std::string_view::npos || part > 16) break;
    input.remove_prefix(cut + kDelimiter.size());
  }

  std::ostringstream out;
  std::string dest = work + "/out";
  ::mkdir(dest.c_str(), 0755);
  auto result = qarc::ExtractArchive(work + "/a.qarc", dest, "pw", out);
  (void)result;

  // Nothing but the inputs and the destination directory may exist in the work directory.
  auto names = qarc::fs::ListDir(work);
  if (!names) __builtin_trap();
  for (auto& n : *names)
    if (n != "out" && n.rfind("a.qarc", 0) != 0) __builtin_trap();
  return 0;
}
