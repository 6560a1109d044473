// Throughput of sealing and opening a 64 MiB region (and 16 KiB pieces, to set beside `openssl speed -evp
// aes-256-gcm`), and the cost of one key derivation at the default count.
#include <benchmark/benchmark.h>

#include "protect/seal.h"

namespace qarc {
namespace {

// Times sealing, opening and key derivation on fixed inputs. Key and plaintext come from index
// formulas and are made before the timing loops, so runs differ only in what the random source
// supplies. Sealing and opening both count plaintext bytes, so their throughputs compare directly.
SecretKey BenchKey() {
  SecretKey key;
  for (size_t i = 0; i < key.size(); ++i) key.data()[i] = uint8_t(i * 7 + 1);
  return key;
}

Bytes BenchData(size_t n) {
  Bytes data(n);
  // The product is taken before the shift, so each byte is bits 13 to 20 of it: i = 1 gives
  // 324027, stored as 187.
  for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i * 2654435761u >> 13);
  return data;
}

void BM_EncryptAESGCM(benchmark::State& state) {
  const size_t region = size_t(state.range(0));
  const Bytes data = BenchData(region);
  const SecretKey key = BenchKey();
  for (auto _ : state) {
    // The random source is constructed inside the loop, so its cost is part of the sealing time.
    auto sealed = EncryptAESGCM(data, key, RandomSource());
    benchmark::DoNotOptimize(sealed->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(region));
}
BENCHMARK(BM_EncryptAESGCM)->Arg(16 << 10)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);

void BM_DecryptAESGCM(benchmark::State& state) {
  const size_t region = size_t(state.range(0));
  const SecretKey key = BenchKey();
  const Bytes sealed = *EncryptAESGCM(BenchData(region), key, RandomSource());
  for (auto _ : state) {
    auto opened = DecryptAESGCM(sealed, key);
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(region));
}
BENCHMARK(BM_DecryptAESGCM)->Arg(16 << 10)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);

void BM_DeriveKey100k(benchmark::State& state) {
  const Bytes salt(SaltSize, 0x5C);
  for (auto _ : state) {
    SecretKey key = DeriveKey("correct horse battery staple", salt, 100000);
    benchmark::DoNotOptimize(key.data());
  }
}
BENCHMARK(BM_DeriveKey100k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qarc
