// Writes a container whose index holds N short records (path and UUID only) and no data: an index of millions of
// records for `list` and `test` to be measured on, beyond what create writes (its full records need about 200
// bytes each, so 1 GiB of index holds some five million of them).
//
//   index_records_gen OUT.qarc [N]      (built with tests/reader/archive_builder.cpp and run by bench/many_bench.sh)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "format/header.h"
#include "reader/archive_builder.h"
#include "protect/zstd_profile.h"

using namespace qarc;

namespace {

void head(Bytes& out, uint8_t major, uint64_t v) {
  const uint8_t m = uint8_t(major << 5);
  if (v < 24) return out.push_back(uint8_t(m | v));
  int bytes = v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFF ? 4 : 8;
  out.push_back(uint8_t(m | (bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27)));
  for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

void text(Bytes& out, const std::string& s) {
  head(out, 3, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: index_records_gen OUT.qarc [N]\n");
    return 2;
  }
  const uint64_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000000;
  Bytes index;
  index.reserve(size_t(n * 48));
  head(index, 4, n);
  char path[64];
  for (uint64_t i = 0; i < n; ++i) {
    head(index, 5, 2);
    text(index, "path");
    std::snprintf(path, sizeof(path), "src/m%03llu/d%03llu/f%07llu.c", (unsigned long long)(i / 100000),
                  (unsigned long long)(i / 1000 % 100), (unsigned long long)i);
    text(index, path);
    text(index, "uuid");
    head(index, 2, 16);
    for (int k = 0; k < 16; ++k) index.push_back(uint8_t((i >> (8 * (k % 8))) ^ k));
  }
  const Bytes block = ZstdEncoder::ForIndex().Compress(index);
  const Bytes out = craft::ArchiveBuilder::Assemble(craft::ArchiveBuilder().Header(), block, {});
  auto file = fs::File::CreateNew(argv[1], 0644);
  if (!file || !file->WriteAt(0, out)) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("%llu records, index %zu bytes (%zu stored)\n", (unsigned long long)n, index.size(), block.size());
  return 0;
}
