// Parity throughput over a 256 MiB buffer at the levels a container uses, the cost of building the encoding
// matrix for a k not yet cached, and the check of a damaged buffer at level 10.
#include <benchmark/benchmark.h>

#include "protect/fec.h"
#include "protect/fec_matrix.h"
#include "protect/fec_repair.h"

namespace qarc {
namespace {

constexpr size_t kBuffer = size_t(256) << 20;

const Bytes& BenchData() {
  static const Bytes data = [] {
    Bytes d(kBuffer);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < d.size(); ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      d[i] = uint8_t(x);
    }
    return d;
  }();
  return data;
}

// Real time is the figure to read; the CPU column is the time of both threads together (bytes / CPU time is
// the throughput per core).
void BM_CreateFEC(benchmark::State& state) {
  const Bytes& data = BenchData();
  const uint8_t level = uint8_t(state.range(0));
  (void)CreateFEC(Bytes(1, 0), level);  // the matrix is built once per run; measure the coding
  for (auto _ : state) {
    auto parity = CreateFEC(data, level);
    benchmark::DoNotOptimize(parity->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_CreateFEC)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_BuildParityMatrix(benchmark::State& state) {
  const int k = int(state.range(0));
  for (auto _ : state) {
    ParityMatrix m = buildParityMatrix(k);
    benchmark::DoNotOptimize(m.gftbls.data());
  }
}
BENCHMARK(BM_BuildParityMatrix)->Arg(253)->Arg(230)->Arg(170)->Arg(128)->Arg(4)->Unit(benchmark::kMillisecond);

// A check (nothing written back) of 230 × 64 Ki bytes at level 10 whose every column is damaged: in 6 shards
// (argument 0: corrected without erasures), or in 23 shards marked as erased (argument 1: a failing file's range).
void BM_DecodeDamagedColumns(benchmark::State& state) {
  const bool located = state.range(0) != 0;
  const size_t s = size_t(64) << 10;
  Bytes data(BenchData().begin(), BenchData().begin() + ptrdiff_t(230 * s));
  Bytes parity = *CreateFEC(data, 10);
  const int first = 10, count = located ? 23 : 6;
  uint64_t x = 0x2545F4914F6CDD1Dull;
  for (size_t o = first * s; o < (first + count) * s; ++o) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    data[o] ^= uint8_t(1 + x % 255);
  }
  const DataRange marked{first * s, (first + count) * s};
  const std::span<const DataRange> erasures = located ? std::span<const DataRange>(&marked, 1)
                                                      : std::span<const DataRange>();
  for (auto _ : state) {
    auto stats = DecodeFECInMemory(data, parity, 10, false, erasures);
    if (!stats || stats->failedColumns != 0) state.SkipWithError("not corrected");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_DecodeDamagedColumns)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace qarc
