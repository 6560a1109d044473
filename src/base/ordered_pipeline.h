// An ordered parallel pipeline: worker threads turn items 0..count-1 into results concurrently, and one consumer on
// the calling thread takes the results strictly in input order, so whatever it does (printing, appending, drawing
// random values) happens exactly as in a one-item-at-a-time run.
//
// Workers claim items in order within a window ahead of the consumer, bounded in count and in cost (the bytes an
// item holds from its claim until the consumer takes it). The item the consumer waits for is always allowed to
// proceed and is not counted, so a costly item never deadlocks the run and never stops the others from working
// beside it: items in flight hold at most that item's cost plus maxCostAhead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/interrupt.h"

namespace qarc {

struct PipelineLimits {
  unsigned workers = 1;       // threads to start; fewer only cost speed, but at least one must start
  size_t maxItemsAhead = 1;   // items claimed and not yet taken by the consumer (0 counts as 1)
  uint64_t maxCostAhead = 0;  // cost held by items other than the one the consumer waits for
  // A worker claims a run of following items with its first one, as long as the window and the budget allow them
  // without waiting, up to this many items and this much cost beyond the first: cheap items then cost one hand-off
  // (one lock, one wake-up of the consumer) per run instead of per item.
  size_t maxBatchItems = 1;
  uint64_t maxBatchCost = 0;
};

namespace pipeline_detail {

template <class R>
class OrderedRun {
 public:
  OrderedRun(size_t count, const PipelineLimits& limits)
      : count_(count), window_(limits.maxItemsAhead == 0 ? 1 : limits.maxItemsAhead), maxCost_(limits.maxCostAhead),
        maxBatchItems_(limits.maxBatchItems == 0 ? 1 : limits.maxBatchItems), maxBatchCost_(limits.maxBatchCost),
        slots_(window_) {}

  OrderedRun(const OrderedRun&) = delete;
  OrderedRun& operator=(const OrderedRun&) = delete;

  ~OrderedRun() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers_) w.join();
  }

  template <class MakeWorker, class Cost>
  Status start(unsigned n, MakeWorker& makeWorker, Cost& cost) {
    workers_.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      try {
        workers_.emplace_back([this, &makeWorker, &cost] { run(makeWorker, cost); });
      } catch (const std::system_error& e) {
        if (workers_.empty()) return Fail(ErrorKind::Platform, std::string("can't start worker threads: ") + e.what());
        break;
      }
    }
    return Ok();
  }

  // The result of item `i`; called for i = 0, 1, 2, … in turn.
  R take(size_t i) {
    std::unique_lock lock(mu_);
    Slot& slot = slots_[i % window_];
    cv_.wait(lock, [&] { return slot.result.has_value(); });
    R r = std::move(*slot.result);
    costAhead_ -= slot.cost;
    slot = Slot{};
    ++nextTake_;
    lock.unlock();
    cv_.notify_all();
    return r;
  }

 private:
  struct Slot {
    uint64_t cost = 0;  // counted in costAhead_ from the claim until the consumer takes the result
    std::optional<R> result;
  };

  uint64_t costAheadOfNext() const { return costAhead_ - slots_[nextTake_ % window_].cost; }

  // Claims the next item once the window and the cost budget allow it; nothing when the run is over. The lock is
  // held throughout.
  template <class Cost>
  std::optional<size_t> claim(std::unique_lock<std::mutex>& lock, Cost& cost) {
    cv_.wait(lock, [&] { return stop_ || next_ >= count_ || next_ < nextTake_ + window_; });
    if (stop_ || next_ >= count_) return std::nullopt;
    const size_t j = next_++;
    const uint64_t c = cost(j);
    cv_.wait(lock, [&] { return stop_ || j == nextTake_ || costAheadOfNext() + c <= maxCost_; });
    if (stop_) return std::nullopt;
    costAhead_ += c;
    slots_[j % window_].cost = c;
    return j;
  }

  // The items right after the claimed item `j` that can be claimed with it at once (see PipelineLimits); none when
  // another worker took the next one while this one waited. The lock is held.
  template <class Cost>
  size_t claimFollowing(size_t j, Cost& cost) {
    size_t n = 0;
    uint64_t batchCost = 0;
    while (n + 1 < maxBatchItems_ && next_ == j + 1 + n && next_ < count_ && next_ < nextTake_ + window_) {
      const uint64_t c = cost(next_);
      if (batchCost + c > maxBatchCost_ || costAheadOfNext() + c > maxCost_) break;
      batchCost += c;
      costAhead_ += c;
      slots_[next_ % window_].cost = c;
      ++next_;
      ++n;
    }
    return n;
  }

  template <class MakeWorker, class Cost>
  void run(MakeWorker& makeWorker, Cost& cost) {
    LeaveInterruptsToOtherThreads();
    auto work = makeWorker();
    std::vector<R> done;
    std::unique_lock lock(mu_);
    while (auto j = claim(lock, cost)) {
      const size_t more = claimFollowing(*j, cost);
      lock.unlock();
      done.clear();
      for (size_t k = 0; k <= more; ++k) done.push_back(work(*j + k));
      lock.lock();
      for (size_t k = 0; k <= more; ++k) slots_[(*j + k) % window_].result.emplace(std::move(done[k]));
      cv_.notify_all();
    }
  }

  const size_t count_;
  const size_t window_;
  const uint64_t maxCost_;
  const size_t maxBatchItems_;
  const uint64_t maxBatchCost_;
  std::vector<Slot> slots_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;         // next item to claim
  size_t nextTake_ = 0;     // next item the consumer takes
  uint64_t costAhead_ = 0;  // costs of claimed items not yet taken
  bool stop_ = false;
};

struct NoAwaiting {
  void operator()(size_t) const {}
};

}  // namespace pipeline_detail

// Runs the items 0..count-1 through the pipeline.
//   makeWorker()    called once on each worker thread; returns the callable `R work(size_t i)` that thread uses
//                   (its per-thread state lives inside it). Neither may throw.
//   cost(i)         uint64_t: what item i holds in flight; called by workers under the pipeline's lock, so cheap.
//   consume(i, r)   Status, on the calling thread for i = 0, 1, 2, … in turn; a failure ends the run and is returned.
//   awaiting(i)     on the calling thread when item i's turn comes, before its result is waited for.
// Returns Ok once every item is consumed, the consumer's first failure, or "can't start worker threads: %s" when no
// worker thread could start. Exceptions from consume or awaiting propagate once the workers are stopped and joined.
template <class MakeWorker, class Cost, class Consume, class Awaiting = pipeline_detail::NoAwaiting>
Status RunOrderedPipeline(size_t count, const PipelineLimits& limits, MakeWorker makeWorker, Cost cost,
                          Consume consume, Awaiting awaiting = {}) {
  using Work = std::invoke_result_t<MakeWorker&>;
  using R = std::invoke_result_t<Work&, size_t>;
  pipeline_detail::OrderedRun<R> run(count, limits);
  if (auto s = run.start(limits.workers, makeWorker, cost); !s) return s;
  for (size_t i = 0; i < count; ++i) {
    awaiting(i);
    if (Status s = consume(i, run.take(i)); !s) return s;
  }
  return Ok();
}

}  // namespace qarc
