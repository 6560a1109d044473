// How much stored data a run keeps in memory before it moves to a scratch file beside its output. Only tests
// change it (to exercise the file paths with small data); users have no setting for it.
#pragma once

#include <cstdint>

namespace qarc {

constexpr uint64_t kDefaultSpillThreshold = uint64_t(64) << 20;

uint64_t SpillThreshold();
// 0 restores the default.
void SetSpillThresholdForTesting(uint64_t bytes);

}  // namespace qarc
