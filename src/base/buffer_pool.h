// Buffers handed back once their bytes are used, for other threads to fill again: memory that is already mapped
// costs no page faults and no clearing. The idle buffers are bounded in number and in bytes.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace qarc {

class BufferPool {
 public:
  static constexpr size_t kMaxIdleBytes = 32u << 20;  // unless the pool is given a bound of its own

  explicit BufferPool(size_t maxBuffers, size_t maxIdleBytes = kMaxIdleBytes)
      : maxBuffers_(maxBuffers), maxIdleBytes_(maxIdleBytes) {}

  // An idle buffer, or an empty one (no capacity) when none is idle.
  Bytes get() {
    std::lock_guard lock(mu_);
    for (size_t c = kClasses; c-- > 0;)
      if (!free_[c].empty()) return take(c);
    return {};
  }

  // An idle buffer whose capacity is at least `want` and less than four times it, or an empty one: a buffer that
  // once held a large file is not handed out to hold a small one (a run of small files in flight would hold the
  // large capacity many times over).
  Bytes get(size_t want) {
    std::lock_guard lock(mu_);
    const size_t c = want <= 1 ? 0 : size_t(std::bit_width(want - 1));  // 2^c >= want: all of class c fit
    if (c > 0 && !free_[c - 1].empty() && free_[c - 1].back().capacity() >= want) return take(c - 1);
    if (c < kClasses && !free_[c].empty()) return take(c);
    return {};
  }

  // Keeps `b` (contents irrelevant) unless that would pass either bound; then it is freed.
  void put(Bytes b) {
    if (b.capacity() == 0) return;
    std::lock_guard lock(mu_);
    if (count_ >= maxBuffers_ || idleBytes_ + b.capacity() > maxIdleBytes_) return;
    idleBytes_ += b.capacity();
    ++count_;
    free_[std::bit_width(b.capacity()) - 1].push_back(std::move(b));  // class c: capacity in [2^c, 2^(c+1))
  }

 private:
  static constexpr size_t kClasses = 64;

  Bytes take(size_t c) {
    Bytes b = std::move(free_[c].back());
    free_[c].pop_back();
    idleBytes_ -= b.capacity();
    --count_;
    return b;
  }

  std::mutex mu_;
  std::array<std::vector<Bytes>, kClasses> free_;
  size_t idleBytes_ = 0;
  size_t count_ = 0;
  const size_t maxBuffers_;
  const size_t maxIdleBytes_;
};

}  // namespace qarc
