// SerializeIndex and DeserializeIndex of 100,000 realistic records (paths of about 40 bytes, 16-byte UUIDs).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "format/file_entry.h"

namespace qarc {
namespace {

// Times encoding and decoding of one fixed list of records. The list is built before the timing
// loops, and the decode benchmark also encodes its input there, so neither figure includes that
// work. Both report throughput over the encoded size, which makes the two directions comparable.
constexpr size_t kRecords = 100000;

std::vector<FileEntry> RealisticIndex() {
  std::vector<FileEntry> list(kRecords);
  for (size_t i = 0; i < kRecords; ++i) {
    FileEntry& e = list[i];
    char name[32];
    std::snprintf(name, sizeof(name), "report_%06zu.txt", i);
    e.OriginalFilename = name;
    e.Path = "projects/archive/documents/" + std::string(name);  // 43 bytes
    e.Type = "file";
    e.UUID.resize(16);
    // Cutting to a byte makes these UUIDs repeat every 256 records: record 256 has the same bytes
    // as record 0.
    for (size_t k = 0; k < 16; ++k) e.UUID[k] = uint8_t(i * 31 + k * 7);
    e.CreationTime = 638355968000000000 + int64_t(i) * 10000000;
    e.ModificationTime = e.CreationTime;
    e.Permissions = 0644;
    e.UncompressedSize = 1000 + i * 13;
    e.Checksum = uint32_t(i * 2654435761u);
    // Data ranges lie end to end: record 2 starts at 1400 and ends just before record 3 at 2100.
    e.DataOffset = i * 700;
    e.DataSize = 700;
    e.Compression = 1;
  }
  return list;
}

void BM_SerializeIndex(benchmark::State& state) {
  auto list = RealisticIndex();
  size_t bytes = 0;
  for (auto _ : state) {
    Bytes out = SerializeIndex(list);
    // The list never changes, so each pass yields a size that holds for all iterations.
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
  state.counters["index_bytes"] = double(bytes);
}
BENCHMARK(BM_SerializeIndex)->Unit(benchmark::kMillisecond);

void BM_DeserializeIndex(benchmark::State& state) {
  Bytes encoded = SerializeIndex(RealisticIndex());
  for (auto _ : state) {
    auto r = DeserializeIndex(encoded);
    if (!r || r->size() != kRecords) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * encoded.size()));
}
BENCHMARK(BM_DeserializeIndex)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qarc
