#include "protect/read_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/memory.h"
#include "base/workers.h"

namespace qarc {
namespace {

constexpr size_t kPieceBytes = size_t(1) << 20;
constexpr size_t kPiecesAhead = 8;

// One outcome of the decoder: plain bytes (in `data`, `taken` of them handed out), a gap, a fault, or the end.
struct Piece {
  Result<PlainPiece> outcome;
  Bytes data;
  size_t taken = 0;
};

}  // namespace

struct ReadAhead::Impl {
  FramedBlockReader reader;
  uint64_t limit;
  uint64_t decoded = 0;  // plain offset the decoder has reached
  bool done = false;     // the decoder gave its last outcome (the end or a fault)
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Piece> pieces;
  std::vector<Bytes> spare;
  Worker worker;

  Impl(FramedBlockReader r, uint64_t l) : reader(std::move(r)), limit(l) {}

  // The decoder's next outcome into a buffer of `buffer`'s.
  Piece decodeOne(Bytes buffer) {
    Piece piece{PlainPiece{}, std::move(buffer), 0};
    if (decoded >= limit) return piece;  // the end, as far as anything is read
    Status sized = GuardAllocation([&]() -> Status {
      piece.data.resize(kPieceBytes);
      return Ok();
    });
    if (!sized) {
      piece.outcome = Forward(sized);
      return piece;
    }
    const size_t want = size_t(std::min<uint64_t>(kPieceBytes, limit - decoded));
    piece.outcome = reader.Read(MutableByteSpan(piece.data.data(), want));
    if (piece.outcome) {
      if (piece.outcome->gap) decoded = piece.outcome->gap->to;
      else decoded += piece.outcome->bytes;
    }
    return piece;
  }

  static bool last(const Piece& piece) {
    if (!piece.outcome) return true;
    return !piece.outcome->gap && piece.outcome->bytes == 0;
  }

  void run(std::stop_token stop) {
    for (;;) {
      Bytes buffer;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stop.stop_requested() || pieces.size() < kPiecesAhead; });
        if (stop.stop_requested()) return;
        if (!spare.empty()) {
          buffer = std::move(spare.back());
          spare.pop_back();
        }
      }
      Piece piece = decodeOne(std::move(buffer));
      const bool end = last(piece);
      {
        std::lock_guard lock(mu);
        pieces.push_back(std::move(piece));
        done = end;
      }
      cv.notify_all();
      if (end) return;
    }
  }
};

ReadAhead::ReadAhead(FramedBlockReader reader, uint64_t limit)
    : impl_(std::make_unique<Impl>(std::move(reader), limit)) {
  Impl* impl = impl_.get();
  impl->worker = Worker::Start([impl](std::stop_token stop) { impl->run(stop); });
}

ReadAhead::~ReadAhead() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->worker.RequestStop();
  }
  impl_->cv.notify_all();
  impl_->worker.Join();
}

Result<PlainPiece> ReadAhead::Read(MutableByteSpan out) {
  Impl& impl = *impl_;
  std::unique_lock lock(impl.mu);
  if (!impl.worker.Started() && impl.pieces.empty() && !impl.done) {
    // No thread: decode in the caller's read.
    Piece piece = impl.decodeOne({});
    impl.done = Impl::last(piece);
    impl.pieces.push_back(std::move(piece));
  }
  impl.cv.wait(lock, [&] { return !impl.pieces.empty(); });
  Piece& front = impl.pieces.front();
  if (!front.outcome) return front.outcome;  // a fault stays: every later read gets it
  if (front.outcome->gap || front.outcome->bytes == 0) {
    PlainPiece piece = std::move(*front.outcome);
    if (piece.gap) impl.pieces.pop_front();  // the end stays for every later read
    lock.unlock();
    impl.cv.notify_all();
    return piece;
  }
  const size_t n = std::min(out.size(), front.outcome->bytes - front.taken);
  std::memcpy(out.data(), front.data.data() + front.taken, n);
  front.taken += n;
  if (front.taken == front.outcome->bytes) {
    impl.spare.push_back(std::move(front.data));
    impl.pieces.pop_front();
    lock.unlock();
    impl.cv.notify_all();
  }
  return PlainPiece{n, std::nullopt};
}

}  // namespace qarc
