// CRC-32 throughput on one core, over buffers that stay in cache and over one that does not.
#include <benchmark/benchmark.h>

#include "base/bytes.h"
#include "format/crc32.h"

namespace {

void BM_Crc32(benchmark::State& state) {
  qarc::Bytes data(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 2654435761u >> 13);
  for (auto _ : state) benchmark::DoNotOptimize(qarc::Crc32Compute(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(4 << 10)->Arg(256 << 10)->Arg(64 << 20);

}  // namespace
