#include "base/clock.h"

#include <ctime>

namespace qarc {
namespace {
ClockFn& TestClock() {
  static ClockFn fn;
  return fn;
}
}  // namespace

int64_t NowUnixSeconds() {
  if (TestClock()) return TestClock()();
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

void SetClockForTesting(ClockFn fn) { TestClock() = std::move(fn); }

}  // namespace qarc
