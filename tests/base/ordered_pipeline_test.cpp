#include "base/ordered_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qarc {
namespace {

// Workers finish in an order unrelated to the input: item i sleeps for a pseudo-random number of microseconds.
void jitter(size_t i) {
  uint64_t h = (i + 1) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  std::this_thread::sleep_for(std::chrono::microseconds(h % 300));
}

// Costs that vary from item to item, with some items above any budget below (they must still get through).
uint64_t costOf(size_t i) { return i % 13 == 5 ? 500 : (i * 37) % 50; }

// What the items started by a worker and not yet handed to the consumer hold, checked each time one starts.
class InFlight {
 public:
  explicit InFlight(const PipelineLimits& limits) : limits_(limits) {}

  void started(size_t i) {
    std::lock_guard lock(mu_);
    held_[i] = costOf(i);
    // The pipeline counts neither the item the consumer waits for nor (for a moment) the one it has just taken
    // and not yet handed over: at most the two lowest items here are beyond the budget.
    uint64_t sum = 0;
    size_t k = 0;
    for (const auto& [item, cost] : held_)
      if (k++ >= 2) sum += cost;
    EXPECT_LE(sum, limits_.maxCostAhead) << "when item " << i << " started";
    EXPECT_LE(held_.size(), std::max<size_t>(limits_.maxItemsAhead, 1) + 1) << "when item " << i << " started";
  }
  void consumed(size_t i) {
    std::lock_guard lock(mu_);
    EXPECT_EQ(held_.erase(i), 1u) << "item " << i << " consumed without being worked";
  }

 private:
  const PipelineLimits limits_;
  std::mutex mu_;
  std::map<size_t, uint64_t> held_;
};

TEST(OrderedPipelineTest, ResultsArriveInInputOrderWithinTheCountAndCostBounds) {
  const PipelineLimits cases[] = {
      {.workers = 1, .maxItemsAhead = 1, .maxCostAhead = 0},
      {.workers = 4, .maxItemsAhead = 16, .maxCostAhead = 60},
      {.workers = 3, .maxItemsAhead = 2, .maxCostAhead = 1000},
      {.workers = 8, .maxItemsAhead = 64, .maxCostAhead = 0},
      {.workers = 6, .maxItemsAhead = 0, .maxCostAhead = 200},  // a window of 0 counts as 1
      // Runs of items claimed at once, within the same window and budget.
      {.workers = 2, .maxItemsAhead = 16, .maxCostAhead = 60, .maxBatchItems = 4, .maxBatchCost = 40},
      {.workers = 3, .maxItemsAhead = 64, .maxCostAhead = 1000, .maxBatchItems = 8, .maxBatchCost = 1000},
      {.workers = 2, .maxItemsAhead = 3, .maxCostAhead = 0, .maxBatchItems = 64, .maxBatchCost = 0},
  };
  const size_t kItems = 300;
  for (const PipelineLimits& limits : cases) {
    SCOPED_TRACE(testing::Message() << limits.workers << " workers, " << limits.maxItemsAhead << " items, "
                                    << limits.maxCostAhead << " cost ahead");
    InFlight inFlight(limits);
    std::atomic<unsigned> workersMade{0};
    std::vector<size_t> awaited, consumed;
    auto makeWorker = [&] {
      ++workersMade;
      // Per-thread state: every call of one work object must come from the thread that made it.
      return [&inFlight, owner = std::this_thread::get_id()](size_t i) {
        EXPECT_EQ(std::this_thread::get_id(), owner);
        inFlight.started(i);
        jitter(i);
        return std::to_string(i * 7);
      };
    };
    Status s = RunOrderedPipeline(
        kItems, limits, makeWorker, [](size_t i) { return costOf(i); },
        [&](size_t i, std::string r) -> Status {
          inFlight.consumed(i);
          EXPECT_EQ(r, std::to_string(i * 7));
          EXPECT_EQ(awaited.size(), i + 1);  // announced just before its result was awaited
          consumed.push_back(i);
          return Ok();
        },
        [&](size_t i) { awaited.push_back(i); });
    ASSERT_TRUE(s);
    EXPECT_EQ(workersMade.load(), limits.workers);
    ASSERT_EQ(consumed.size(), kItems);
    for (size_t i = 0; i < kItems; ++i) {
      EXPECT_EQ(consumed[i], i);
      EXPECT_EQ(awaited[i], i);
    }
  }
}

// A failing or throwing consumer ends the run: nothing is consumed after it, the workers stop (some of them
// waiting for a window or a budget that will never open) and are joined.
TEST(OrderedPipelineTest, ConsumerFailureEndsTheRunWithoutDeadlock) {
  const PipelineLimits cases[] = {
      {.workers = 4, .maxItemsAhead = 3, .maxCostAhead = 40},
      {.workers = 1, .maxItemsAhead = 1, .maxCostAhead = 0},
      {.workers = 8, .maxItemsAhead = 100, .maxCostAhead = 100000},
  };
  for (const PipelineLimits& limits : cases) {
    for (size_t stopAt : {size_t(0), size_t(17)}) {
      for (bool throws : {false, true}) {
        SCOPED_TRACE(testing::Message() << limits.workers << " workers, stop at " << stopAt << (throws ? ", throws" : ""));
        size_t last = SIZE_MAX;
        auto run = [&] {
          return RunOrderedPipeline(
              1000, limits, [] { return [](size_t i) { return i; }; }, [](size_t i) { return costOf(i); },
              [&](size_t i, size_t r) -> Status {
                EXPECT_EQ(r, i);
                last = i;
                if (i < stopAt) return Ok();
                if (throws) throw std::runtime_error("consumer threw");
                return Fail("stopped at " + std::to_string(i));
              });
        };
        if (throws) {
          EXPECT_THROW(run(), std::runtime_error);
        } else {
          Status s = run();
          ASSERT_FALSE(s);
          EXPECT_EQ(s.error().message(), "stopped at " + std::to_string(stopAt));
        }
        EXPECT_EQ(last, stopAt);
      }
    }
  }
}

TEST(OrderedPipelineTest, NoItemsAndASingleWorker) {
  bool touched = false;
  auto noItems = RunOrderedPipeline(
      0, {.workers = 3, .maxItemsAhead = 4, .maxCostAhead = 0}, [&] { return [&](size_t) { return touched = true; }; },
      [](size_t) { return uint64_t(1); },
      [&](size_t, bool) -> Status {
        touched = true;
        return Ok();
      },
      [&](size_t) { touched = true; });
  EXPECT_TRUE(noItems);
  EXPECT_FALSE(touched);

  std::vector<std::thread::id> threads;
  std::vector<size_t> order;
  auto one = RunOrderedPipeline(
      50, {.workers = 1, .maxItemsAhead = 1, .maxCostAhead = 0},
      [&] {
        return [&](size_t i) {
          threads.push_back(std::this_thread::get_id());  // the consumer reads it only after the run
          return i;
        };
      },
      [](size_t i) { return uint64_t(i); },
      [&](size_t i, size_t r) -> Status {
        EXPECT_EQ(r, i);
        order.push_back(i);
        return Ok();
      });
  EXPECT_TRUE(one);
  ASSERT_EQ(order.size(), 50u);
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
  ASSERT_EQ(threads.size(), 50u);
  for (auto id : threads) EXPECT_EQ(id, threads[0]);
  EXPECT_NE(threads[0], std::this_thread::get_id());
}

}  // namespace
}  // namespace qarc
