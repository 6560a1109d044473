// Zstandard profile against libzstd used directly with the same parameters.
//
//   Qarc*      ZstdEncoder::Compress / CompressAppend and ZstdDecompress, as the archiver calls them
//   Raw*       ZSTD_compress2 / ZSTD_decompressDCtx into a buffer reused across iterations (the library's speed)
//   RawFresh*  the same into a newly allocated buffer each iteration (what any call returning its output pays:
//              on a virtual machine with costly page faults this dominates the fast levels)
//
// Input: 64 MiB of mixed data (text-like runs with one incompressible MiB in every four); level 19 on 8 MiB.
// Counters: bytes/s over the uncompressed size, ratio, peak resident memory of the process (KiB).
#define ZSTD_STATIC_LINKING_ONLY
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zstd.h>

#include <memory>
#include <random>
#include <string>

#include "protect/zstd_profile.h"

namespace qarc {
namespace {

const Bytes& MixedData() {
  static const Bytes data = [] {
    static const char* const kWords[] = {"archive", "index", "block", "parity", "window", "frame ", "\n", "the ",
                                         "of ",     "and ",  "zstd ", "level ",  "class ",  "1024 ", ", ", ". "};
    std::mt19937 rng(1);
    const size_t n = 64 << 20;
    Bytes in;
    in.reserve(n + 4096);
    while (in.size() < n) {
      if ((in.size() >> 20) % 4 == 3) {
        for (int i = 0; i < 4096; ++i) in.push_back(uint8_t(rng()));
        continue;
      }
      for (const char* c = kWords[rng() % 16]; *c; ++c) in.push_back(uint8_t(*c));
      if (rng() % 7 == 0) {
        std::string num = std::to_string(rng() % 100000);
        in.insert(in.end(), num.begin(), num.end());
      }
    }
    in.resize(n);
    return in;
  }();
  return data;
}

ByteSpan InputFor(int level) { return ByteSpan(MixedData()).first(level >= 19 ? (8 << 20) : MixedData().size()); }

double PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss);
}

// A context set exactly as ZstdEncoder sets it for `level` (classes: < 3 fastest, otherwise 8 MiB / 128 KiB).
ZSTD_CCtx* RawContext(int level) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  const int windowLog = level < 3 ? 22 : 23;
  const int levelWindowLog = int(ZSTD_getCParams(level, ZSTD_CONTENTSIZE_UNKNOWN, 0).windowLog);
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, std::min(windowLog, levelWindowLog));
  ZSTD_CCtx_setParameter(c, ZSTD_c_maxBlockSize, level < 3 ? 64 << 10 : 128 << 10);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_dictIDFlag, 0);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
  return c;
}

void Finish(benchmark::State& state, size_t in, size_t compressed) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in));
  state.counters["ratio"] = double(in) / double(compressed);
  state.counters["peakKiB"] = PeakRssKiB();
}

void BM_QarcCompress(benchmark::State& state) {
  const int level = int(state.range(0));
  ByteSpan in = InputFor(level);
  ZstdEncoder enc(level);
  size_t size = 0;
  for (auto _ : state) {
    Bytes out = enc.Compress(in);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state, in.size(), size);
}

void BM_QarcCompressAppend(benchmark::State& state) {
  const int level = int(state.range(0));
  ByteSpan in = InputFor(level);
  ZstdEncoder enc(level);
  Bytes out;
  for (auto _ : state) {
    out.clear();
    enc.CompressAppend(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state, in.size(), out.size());
}

void rawCompress(benchmark::State& state, bool fresh) {
  const int level = int(state.range(0));
  ByteSpan in = InputFor(level);
  ZSTD_CCtx* c = RawContext(level);
  const size_t bound = ZSTD_compressBound(in.size());
  std::unique_ptr<uint8_t[]> reused(new uint8_t[bound]);
  size_t size = 0;
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> own(fresh ? new uint8_t[bound] : nullptr);
    uint8_t* dst = fresh ? own.get() : reused.get();
    size = ZSTD_compress2(c, dst, bound, in.data(), in.size());
    benchmark::DoNotOptimize(dst);
  }
  ZSTD_freeCCtx(c);
  Finish(state, in.size(), size);
}
void BM_RawCompress(benchmark::State& state) { rawCompress(state, false); }
void BM_RawFreshCompress(benchmark::State& state) { rawCompress(state, true); }

Bytes Frame(int level) { return ZstdEncoder(level).Compress(InputFor(level)); }

// One ZstdDecoder reused for every call, as extraction uses one per group.
void BM_QarcDecoderReused(benchmark::State& state) {
  const int level = int(state.range(0));
  const Bytes frame = Frame(level);
  ZstdDecoder decoder;
  size_t size = 0;
  for (auto _ : state) {
    Result<Bytes> out = decoder.Decompress(frame);
    if (!out) state.SkipWithError(out.error().message().c_str());
    size = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  Finish(state, size, frame.size());
}

void BM_QarcDecompress(benchmark::State& state) {
  const int level = int(state.range(0));
  const Bytes frame = Frame(level);
  size_t size = 0;
  for (auto _ : state) {
    Result<Bytes> out = ZstdDecompress(frame);
    if (!out) state.SkipWithError(out.error().message().c_str());
    size = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  Finish(state, size, frame.size());
}

void rawDecompress(benchmark::State& state, bool fresh) {
  const int level = int(state.range(0));
  const Bytes frame = Frame(level);
  const size_t n = InputFor(level).size();
  ZSTD_DCtx* d = ZSTD_createDCtx();
  std::unique_ptr<uint8_t[]> reused(new uint8_t[n]);
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> own(fresh ? new uint8_t[n] : nullptr);
    uint8_t* dst = fresh ? own.get() : reused.get();
    size_t r = ZSTD_decompressDCtx(d, dst, n, frame.data(), frame.size());
    if (ZSTD_isError(r)) state.SkipWithError(ZSTD_getErrorName(r));
    benchmark::DoNotOptimize(dst);
  }
  ZSTD_freeDCtx(d);
  Finish(state, n, frame.size());
}
void BM_RawDecompress(benchmark::State& state) { rawDecompress(state, false); }
void BM_RawFreshDecompress(benchmark::State& state) { rawDecompress(state, true); }

#define QARC_LEVELS ->Arg(1)->Arg(3)->Arg(9)->Arg(19)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_QarcCompress) QARC_LEVELS;
BENCHMARK(BM_QarcCompressAppend) QARC_LEVELS;
BENCHMARK(BM_RawCompress) QARC_LEVELS;
BENCHMARK(BM_RawFreshCompress) QARC_LEVELS;
BENCHMARK(BM_QarcDecompress) QARC_LEVELS;
BENCHMARK(BM_QarcDecoderReused) QARC_LEVELS;
BENCHMARK(BM_RawDecompress) QARC_LEVELS;
BENCHMARK(BM_RawFreshDecompress) QARC_LEVELS;

}  // namespace
}  // namespace qarc
