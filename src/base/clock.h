// The wall clock in whole Unix seconds, with a seam so tests can fix timestamps.
#pragma once

#include <cstdint>
#include <functional>

namespace qarc {

int64_t NowUnixSeconds();

using ClockFn = std::function<int64_t()>;
void SetClockForTesting(ClockFn fn);  // empty function restores the real clock

}  // namespace qarc
