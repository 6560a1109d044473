/*
 * Decides how many threads a piece of work gets and runs its shares on them. RunShares starts the
 * workers first, does the last share itself and then joins them; a failed start shows as an empty
 * Worker, whose share the caller runs before starting the next.
 */
#include "base/workers.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <vector>

#include "base/interrupt.h"
#include "base/platform.h"

#if QARC_HAVE_CPU_AFFINITY
#include <sched.h>
#endif

namespace qarc {

unsigned UsableThreads() {
  const unsigned machine = std::max(1u, std::thread::hardware_concurrency());
#if QARC_HAVE_CPU_AFFINITY
  cpu_set_t set;
  CPU_ZERO(&set);
  // The calling thread's CPU mask counts: pinned to 2 of 16 CPUs, it gives min(16, 2) = 2.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return std::min(machine, unsigned(CPU_COUNT(&set)));
#endif
  return machine;
}

unsigned WorkerCount(unsigned wanted) {
  return std::max(1u, std::min({wanted, UsableThreads(), kMaxWorkers}));
}

Worker Worker::Start(std::function<void(std::stop_token)> task) {
  Worker w;
  try {
    w.thread_ = std::jthread([task = std::move(task)](std::stop_token stop) {
      LeaveInterruptsToOtherThreads();
      task(stop);
    });
  } catch (const std::system_error&) {
    // No thread to be had.
  } catch (const std::bad_alloc&) {
    // Nor memory for one: the caller does the work itself.
  }
  return w;
}

void RunShares(unsigned count, const std::function<void(unsigned)>& share) {
  if (count == 0) return;
  std::vector<Worker> workers;
  workers.reserve(count - 1);
  for (unsigned i = 0; i + 1 < count; ++i) {
    // `share` is captured by reference, so the joins below must come before the return.
    Worker w = Worker::Start([&share, i](std::stop_token) { share(i); });
    if (w.Started()) workers.push_back(std::move(w));
    else share(i);
  }
  share(count - 1);
  for (Worker& w : workers) w.Join();
}

}  // namespace qarc
