// Threads of our own for work split into shares, under one rule: how many a piece of work gets (WorkerCount), how
// each starts (it leaves interrupts to the other threads first, see base/interrupt.h), and what happens when none
// can be had (the share runs on the calling thread). The results never depend on how many threads there were.
// Items consumed in order use base/ordered_pipeline.h, which follows the same rule.
#pragma once

#include <functional>
#include <stop_token>
#include <thread>

namespace qarc {

// The most threads one piece of work is split over, the calling thread included.
inline constexpr unsigned kMaxWorkers = 8;

// The hardware threads this process may run on (fewer than the machine's when it is pinned to some CPUs); at least 1.
unsigned UsableThreads();

// The threads for work that could use `wanted` of them: at most `wanted`, UsableThreads() and kMaxWorkers; at least
// 1.
unsigned WorkerCount(unsigned wanted);

// A task on a thread of its own, which leaves interrupts to the other threads before the task runs. Destroying a
// Worker requests the task to stop and joins it.
class Worker {
 public:
  Worker() = default;
  // Starts `task` on a new thread; an empty Worker (Started() false) when no thread can be had.
  static Worker Start(std::function<void(std::stop_token)> task);

  bool Started() const { return thread_.joinable(); }
  void RequestStop() { thread_.request_stop(); }
  // Waits for the task to end; nothing when none was started.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::jthread thread_;
};

// Runs share(0) … share(count - 1) at the same time: every share but the last on a Worker, the last on the calling
// thread; a share whose thread can't be had runs on the calling thread at once. Returns when all have ended.
// A share must not throw.
void RunShares(unsigned count, const std::function<void(unsigned)>& share);

}  // namespace qarc
