#include "base/clock.h"

#include <chrono>

namespace qarc {
namespace {
ClockFn& TestClock() {
  static ClockFn fn;
  return fn;
}
}  // namespace

int64_t NowUnixSeconds() {
  if (TestClock()) return TestClock()();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SetClockForTesting(ClockFn fn) { TestClock() = std::move(fn); }

}  // namespace qarc
