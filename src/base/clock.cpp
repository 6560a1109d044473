/*
 * Asks the given function first; without one, reads the system clock in whole seconds.
 */
#include "base/clock.h"

#include <chrono>

namespace qarc {

int64_t Clock::NowUnixSeconds() const {
  if (now_) return now_();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace qarc
