#include "writer/frames_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "base/memory.h"
#include "base/workers.h"
#include "protect/zstd_profile.h"
#include "protect/zstd_stream.h"

namespace qarc {
namespace {

// The encoder takes a frame in pieces of this size, as StoredBlockWriter gives it the plain data.
constexpr size_t kPiece = size_t(4) << 20;
// A frame's buffer is reserved whole up to this size (pages never written cost address space only); a larger
// frame (a test's) grows by doubling beyond it.
constexpr uint64_t kMaxFirstReserve = uint64_t(256) << 20;

// libzstd's threads for each frame: the run's frame workers when set (tests), else twice the usable CPUs, as for
// the collection's workers. libzstd hands every job to a worker from the calling thread, so with one worker a CPU
// the workers wait for that thread's turn whenever other work shares the CPUs: 1.2 GB of binaries with -gc on two
// CPUs beside two busy loops, 6.17 s with two, 5.71 s with four (quiet as fast; the frames do not depend on it).
int compressingThreads(int frameWorkers) {
  if (frameWorkers > 0) return frameWorkers;
  return std::min(2 * ParallelFrameWorkers(0), 16);
}

}  // namespace

struct FramesAhead::Impl {
  Impl(int64_t level, uint64_t frameSize, int frameWorkers, const std::string& outputPath, uint64_t spillThreshold,
       uint64_t expectedSize)
      : level(level), frameSize(size_t(frameSize)), zstdWorkers(compressingThreads(frameWorkers)),
        firstReserve(size_t(std::min<uint64_t>({frameSize, expectedSize, kMaxFirstReserve}))),
        compressed(fs::Dir(outputPath), outputPath, spillThreshold) {
    // Plain bytes past the spill threshold: the compressed frames go to the scratch file as they are made, as the
    // stored data of a per-file run does (they would mostly pass it too, and be held in memory first, then written
    // out at once). Otherwise room for them at once, so that the memory is not moved while it grows: they are
    // rarely larger than the plain bytes.
    if (expectedSize > spillThreshold) compressed.SpillAtOnce();
    else compressed.Reserve(expectedSize);
  }

  ~Impl() { stop(); }

  const int64_t level;
  const size_t frameSize;
  const int zstdWorkers;
  const size_t firstReserve;  // what a frame's buffer is given before it grows by doubling
  SpillBuffer compressed;  // the compressing thread's while it runs
  std::optional<ZstdStreamEncoder> encoder;
  Bytes filling;            // the plain bytes of the frame being filled
  uint64_t handedOver = 0;  // plain bytes in frames given to the compressing thread
  uint64_t framesHanded = 0;
  // Mark: the plain bytes handed over and the frames then, and the frame being filled as it stood.
  uint64_t markHandedOver = 0, markFrames = 0;
  Bytes markFilling;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Bytes> queued;  // the next frame to compress, or the one being compressed
  bool busy = false;            // `queued` is being compressed
  Bytes spare;                  // a frame's buffer given back
  std::vector<uint64_t> ends;   // the compressed bytes after each frame (the compressing thread's while it runs)
  std::optional<Error> failure;
  bool done = false;
  Worker thread;

  // One whole frame; on the compressing thread, or on the caller's when no thread started.
  Status compress(const Bytes& plain) {
    return GuardAllocation([&]() -> Status {
      if (!encoder) encoder.emplace(ZstdStreamEncoder::ForBlockFrames(level, zstdWorkers));
      const ByteSink append = [&](ByteSpan b) { return compressed.Append(b); };
      if (auto s = encoder->Begin(plain.size()); !s) return s;
      for (size_t at = 0; at < plain.size(); at += kPiece) {
        const ByteSpan piece(plain.data() + at, std::min(kPiece, plain.size() - at));
        if (auto s = encoder->Update(piece, append); !s) return s;
      }
      if (auto s = encoder->Finish(append); !s) return s;
      ends.push_back(compressed.size());
      return Ok();
    }, "out of memory while compressing");
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return queued.has_value() || done; });
      if (!queued) return;
      busy = true;
      lock.unlock();
      Status s = compress(*queued);  // a failure ends the compressing: the caller stops handing over
      lock.lock();
      if (!s && !failure) failure = s.error();
      spare = std::move(*queued);
      queued.reset();
      busy = false;
      cv.notify_all();
      if (failure) return;
    }
  }

  // The frame being filled to the compressing thread, once it has taken the one before.
  Status handOver() {
    if (filling.empty()) return Ok();
    handedOver += filling.size();
    ++framesHanded;
    if (!thread.Started()) {
      Status s = compress(filling);
      filling.clear();
      return s;
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !queued || failure; });
    if (failure) return Fail(*failure);
    queued = std::move(filling);
    filling = std::move(spare);
    spare = Bytes();
    filling.clear();
    lock.unlock();
    cv.notify_all();
    return Ok();
  }

  // Waits until the compressing thread has made every frame handed over.
  Status idle() {
    if (!thread.Started()) return Ok();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return (!queued && !busy) || failure; });
    if (failure) return Fail(*failure);
    return Ok();
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    thread.Join();
  }
};

FramesAhead::FramesAhead(int64_t level, uint64_t frameSize, int frameWorkers, const std::string& outputPath,
                         uint64_t spillThreshold, uint64_t expectedSize)
    : impl_(std::make_unique<Impl>(level, frameSize, frameWorkers, outputPath, spillThreshold, expectedSize)) {
  Impl* impl = impl_.get();
  impl->thread = Worker::Start([impl](std::stop_token) { impl->run(); });
}
FramesAhead::FramesAhead(FramesAhead&&) noexcept = default;
FramesAhead& FramesAhead::operator=(FramesAhead&&) noexcept = default;
FramesAhead::~FramesAhead() = default;

uint64_t FramesAhead::size() const { return impl_->handedOver + impl_->filling.size(); }

Status FramesAhead::Append(ByteSpan plain) {
  Impl& w = *impl_;
  return GuardAllocation([&]() -> Status {
    while (!plain.empty()) {
      const size_t n = std::min(plain.size(), w.frameSize - w.filling.size());
      if (const size_t need = w.filling.size() + n; need > w.filling.capacity())
        ReserveLarge(w.filling, std::min(w.frameSize, std::max({need, 2 * w.filling.capacity(), w.firstReserve})));
      w.filling.insert(w.filling.end(), plain.begin(), plain.begin() + n);
      plain = plain.subspan(n);
      if (w.filling.size() == w.frameSize)
        if (auto s = w.handOver(); !s) return s;
    }
    return Ok();
  }, "out of memory while compressing");
}

void FramesAhead::Mark() {
  Impl& w = *impl_;
  w.markHandedOver = w.handedOver;
  w.markFrames = w.framesHanded;
  w.markFilling.assign(w.filling.begin(), w.filling.end());
}

void FramesAhead::DropMark() { Bytes().swap(impl_->markFilling); }

Status FramesAhead::TruncateToMark() {
  Impl& w = *impl_;
  return GuardAllocation([&]() -> Status {
    if (w.framesHanded > w.markFrames) {
      if (auto s = w.idle(); !s) return s;
      if (auto s = w.compressed.Truncate(w.markFrames == 0 ? 0 : w.ends[w.markFrames - 1]); !s) return s;
      w.ends.resize(w.markFrames);
      w.framesHanded = w.markFrames;
      w.handedOver = w.markHandedOver;
    }
    if (w.filling.capacity() < w.markFilling.size())
      ReserveLarge(w.filling, std::min(w.frameSize, std::max(w.markFilling.size(), w.firstReserve)));
    w.filling.assign(w.markFilling.begin(), w.markFilling.end());
    return Ok();
  }, "out of memory while compressing");
}

Result<CompressedFrames> FramesAhead::Finish() {
  Impl& w = *impl_;
  if (auto s = w.handOver(); !s) return Forward(s);
  w.stop();
  if (w.failure) return Fail(*w.failure);
  return CompressedFrames{std::move(w.compressed), w.handedOver};
}

}  // namespace qarc
