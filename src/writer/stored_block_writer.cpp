#include "writer/stored_block_writer.h"

#include <algorithm>

#include "base/memory.h"
#include "base/ordered_pipeline.h"
#include "base/workers.h"
#include "protect/zstd_profile.h"
#include "protect/zstd_stream.h"

namespace qarc {
namespace {

// One frame of `frameSize` plain bytes (the last shorter) at a time, on a worker of its own: its plain bytes read
// from `data` (views while in memory), its stored bytes kept until their turn.
struct FrameWorker {
  SpillBuffer& data;
  int64_t level;
  uint64_t frameSize;
  int zstdWorkers;  // libzstd's threads for each frame
  std::optional<ZstdStreamEncoder> encoder;
  Bytes buffer;

  Result<Bytes> operator()(size_t i) {
    return GuardAllocation([&]() -> Result<Bytes> {
      if (!encoder) encoder.emplace(ZstdStreamEncoder::ForBlockFrames(level, zstdWorkers));
      const uint64_t at = uint64_t(i) * frameSize;
      const uint64_t n = std::min(frameSize, data.size() - at);
      Bytes frame;
      ReserveLarge(frame, size_t(ZstdCompressBound(n)));
      const ByteSink append = [&](ByteSpan b) -> Status {
        frame.insert(frame.end(), b.begin(), b.end());
        return Ok();
      };
      if (auto s = encoder->Begin(n); !s) return Forward(s);
      if (auto s = forEachPiece(data, at, n, buffer, [&](ByteSpan p) { return encoder->Update(p, append); }); !s)
        return Forward(s);
      if (auto s = encoder->Finish(append); !s) return Forward(s);
      return frame;
    });
  }
};

// The frames of `data` in order to `sink`, compressed side by side.
Status compressFrames(SpillBuffer& data, int64_t level, uint64_t frameSize, int frameWorkers, const ByteSink& sink) {
  const uint64_t size = data.size();
  if (size == 0) return Ok();
  if (auto s = data.Flush(); !s) return s;  // the workers read side by side
  const uint64_t count = (size - 1) / frameSize + 1;
  // Frames side by side on our workers (at most kMaxWorkers), each made by libzstd's threads, so many that together
  // they cover the run's threads (measured on 900 MB of binaries at level 9: one thread a frame took 48% longer
  // than one frame on 15 threads, two a frame 10%).
  const unsigned threads = unsigned(ParallelFrameWorkers(frameWorkers));
  PipelineLimits limits;
  limits.workers = WorkerCount(unsigned(std::min<uint64_t>(count, threads)));
  limits.maxItemsAhead = limits.workers;
  limits.maxCostAhead = uint64_t(limits.workers) * frameSize;
  const int zstdWorkers = int((threads + limits.workers - 1) / limits.workers);
  return RunOrderedPipeline(
      size_t(count), limits, [&] { return FrameWorker{data, level, frameSize, zstdWorkers, std::nullopt, {}}; },
      [&](size_t) { return frameSize; },
      [&](size_t, Result<Bytes> frame) -> Status {
        if (!frame) return Forward(frame);
        return sink(*frame);
      });
}

}  // namespace

uint64_t BlockFrameSize(const Config& config, const Environment& env) {
  return env.globalFrameSize > 0 ? env.globalFrameSize : GlobalFrameSize(config.CompressionLevel);
}

Status forEachPiece(SpillBuffer& data, uint64_t offset, uint64_t length, Bytes& buffer,
                    const std::function<Status(ByteSpan)>& piece) {
  while (length > 0) {
    const size_t n = size_t(std::min<uint64_t>(length, kStreamPiece));
    ByteSpan view;
    if (!data.spilled()) {
      view = ByteSpan(data.memory()).subspan(size_t(offset), n);
    } else {
      if (buffer.size() < n) buffer.resize(n);
      if (auto s = data.ReadAt(offset, MutableByteSpan(buffer.data(), n)); !s) return s;
      view = ByteSpan(buffer.data(), n);
    }
    if (auto s = piece(view); !s) return s;
    offset += n;
    length -= n;
  }
  return Ok();
}

struct StoredBlockWriter::Impl {
  ByteSink sink;
  std::optional<ZstdStreamEncoder> encoder;
  // Frames of a fixed plain size instead of the one frame of `encoder`.
  uint64_t frameSize = 0;
  int64_t level = 0;
  int frameWorkers = 0;
  std::optional<StreamSealer> sealer;
  Bytes cipher;
  bool prefixPending = false;  // the zeros standing for the prefix are still to be emitted

  Status sealed(ByteSpan plain) {
    if (!sealer) return sink(plain);
    if (prefixPending) {
      const uint8_t zeros[AESPrefixSize] = {};
      if (auto s = sink(ByteSpan(zeros, sizeof zeros)); !s) return s;
      prefixPending = false;
    }
    if (plain.empty()) return Ok();
    if (cipher.size() < plain.size()) cipher.resize(plain.size());
    MutableByteSpan out(cipher.data(), plain.size());
    if (auto s = sealer->Update(plain, out); !s) return s;
    return sink(out);
  }
  ByteSink toSeal() {
    return [this](ByteSpan compressed) { return sealed(compressed); };
  }
};

StoredBlockWriter::StoredBlockWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StoredBlockWriter::StoredBlockWriter(StoredBlockWriter&&) noexcept = default;
StoredBlockWriter& StoredBlockWriter::operator=(StoredBlockWriter&&) noexcept = default;
StoredBlockWriter::~StoredBlockWriter() = default;

Result<StoredBlockWriter> StoredBlockWriter::Start(uint64_t plainSize, const Config& config, const KeyMaterial& keys,
                                                   const Environment& env, ByteSink sink, uint64_t frameSize) {
  auto w = std::make_unique<Impl>();
  w->sink = std::move(sink);
  if (config.GlobalCompression && frameSize > 0) {
    w->frameSize = frameSize;
    w->level = config.CompressionLevel;
    w->frameWorkers = env.frameWorkers;
  } else if (config.GlobalCompression) {
    w->encoder.emplace(config.CompressionLevel, env.frameWorkers);
    if (auto s = w->encoder->Begin(plainSize); !s) return Forward(s);
  }
  if (config.EncryptionMode != 0) {
    if (!keys.readKey) return Fail("no key to seal the block with");
    auto sealer = StreamSealer::Start(*keys.readKey, env.random);
    if (!sealer) return Forward(sealer);
    w->sealer.emplace(std::move(*sealer));
    w->prefixPending = true;
  }
  return StoredBlockWriter(std::move(w));
}

Status StoredBlockWriter::Update(ByteSpan plain) {
  if (!impl_->encoder) return impl_->sealed(plain);
  return impl_->encoder->Update(plain, impl_->toSeal());
}

Status StoredBlockWriter::WriteAll(SpillBuffer& data) {
  Impl& w = *impl_;
  if (w.frameSize > 0) return compressFrames(data, w.level, w.frameSize, w.frameWorkers, w.toSeal());
  Bytes buffer;
  uint64_t done = 0;
  return forEachPiece(data, 0, data.size(), buffer, [&](ByteSpan p) {
    if (auto s = Update(p); !s) return s;
    data.Release(done, p.size());
    done += p.size();
    return Ok();
  });
}

Result<std::optional<SealPrefix>> StoredBlockWriter::Finish() {
  if (impl_->encoder)
    if (auto s = impl_->encoder->Finish(impl_->toSeal()); !s) return Forward(s);
  if (!impl_->sealer) return std::optional<SealPrefix>();
  if (auto s = impl_->sealed({}); !s) return Forward(s);  // the prefix's place even when there was no data
  auto prefix = impl_->sealer->Finish();
  if (!prefix) return Forward(prefix);
  return std::optional<SealPrefix>(*prefix);
}

}  // namespace qarc
