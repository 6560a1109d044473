#include "base/workers.h"

#include "base/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#endif
#if QARC_HAVE_CPU_AFFINITY
#include <sched.h>
#endif

namespace qarc {
namespace {

TEST(WorkersTest, WorkerCountStaysWithinTheWantedTheMachineAndTheCap) {
  const unsigned machine = UsableThreads();
  EXPECT_GE(machine, 1u);
  EXPECT_LE(machine, std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(WorkerCount(0), 1u);
  EXPECT_EQ(WorkerCount(1), 1u);
  EXPECT_EQ(WorkerCount(2), std::min(2u, machine));
  EXPECT_EQ(WorkerCount(1000), std::min(kMaxWorkers, machine));
}

#if QARC_HAVE_CPU_AFFINITY
// A process pinned to some CPUs (taskset, a container's cpuset) counts those, not the machine's: threads beyond them
// only wait for each other. Pinned on a thread of its own, so the rest of the suite keeps its CPUs.
TEST(WorkersTest, UsableThreadsCountsTheCpusThisThreadMayRunOn) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  unsigned pinned = 0, workers = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return;
    pinned = UsableThreads();
    workers = WorkerCount(1000);
  }).join();
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(workers, 1u);
}
#endif

// Every share runs once, the last on the calling thread and the others on threads of their own, which hold the
// interrupt signals back for the thread that handles them.
TEST(WorkersTest, RunSharesRunsEachShareOnceAndWorkersLeaveInterrupts) {
  const std::thread::id caller = std::this_thread::get_id();
  for (unsigned count : {0u, 1u, 5u}) {
    SCOPED_TRACE(count);
    std::mutex mu;
    std::vector<int> runs(count, 0);
    std::set<std::thread::id> threads;
    std::atomic<bool> interruptsLeft{true};
    RunShares(count, [&](unsigned s) {
      const bool last = s + 1 == count;
#ifndef _WIN32
      sigset_t mask;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      if (!last && !sigismember(&mask, SIGINT)) interruptsLeft = false;
#endif
      std::lock_guard lock(mu);
      ++runs[s];
      threads.insert(std::this_thread::get_id());
      if (last) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
      }
    });
    EXPECT_EQ(runs, std::vector<int>(count, 1));
    EXPECT_EQ(threads.size(), count);
    EXPECT_TRUE(interruptsLeft);
  }
}

// A stop requested reaches the task; destroying a Worker stops and joins it.
TEST(WorkersTest, WorkerStopsWhenAsked) {
  std::atomic<bool> ended{false};
  {
    Worker w = Worker::Start([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      ended = true;
    });
    ASSERT_TRUE(w.Started());
  }
  EXPECT_TRUE(ended);
  Worker none;
  EXPECT_FALSE(none.Started());
  none.Join();
}

}  // namespace
}  // namespace qarc
