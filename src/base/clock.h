// The wall clock in whole Unix seconds: the system's, or a reading a test gives to fix timestamps.
#pragma once

#include <cstdint>
#include <functional>

namespace qarc {

class Clock {
 public:
  Clock() = default;  // the system clock
  explicit Clock(std::function<int64_t()> now) : now_(std::move(now)) {}

  int64_t NowUnixSeconds() const;

 private:
  std::function<int64_t()> now_;
};

}  // namespace qarc
