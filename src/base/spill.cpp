/*
 * Holds the process-wide spill threshold in an atomic, so threads may read it while a test changes
 * it.
 */
#include "base/spill.h"

#include <atomic>

namespace qarc {
namespace {
std::atomic<uint64_t> threshold{kDefaultSpillThreshold};
}  // namespace

uint64_t SpillThreshold() { return threshold.load(std::memory_order_relaxed); }

void SetSpillThresholdForTesting(uint64_t bytes) {
  threshold.store(bytes == 0 ? kDefaultSpillThreshold : bytes, std::memory_order_relaxed);
}

}  // namespace qarc
