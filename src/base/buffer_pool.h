// Buffers handed back once their bytes are used, for other threads to fill again: memory that is already mapped
// costs no page faults and no clearing. The idle buffers are bounded in number and in bytes.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace qarc {

class BufferPool {
 public:
  static constexpr size_t kMaxIdleBytes = 32u << 20;

  explicit BufferPool(size_t maxBuffers) : maxBuffers_(maxBuffers) {}

  // The buffer put back last, or an empty one (no capacity) when none is idle.
  Bytes get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return {};
    Bytes b = std::move(free_.back());
    free_.pop_back();
    idleBytes_ -= b.capacity();
    return b;
  }

  // Keeps `b` (contents irrelevant) unless that would pass either bound; then it is freed.
  void put(Bytes b) {
    std::lock_guard lock(mu_);
    if (free_.size() >= maxBuffers_ || idleBytes_ + b.capacity() > kMaxIdleBytes) return;
    idleBytes_ += b.capacity();
    free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<Bytes> free_;
  size_t idleBytes_ = 0;
  const size_t maxBuffers_;
};

}  // namespace qarc
