#include "base/buffer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qarc {
namespace {

Bytes withCapacity(size_t n) {
  Bytes b;
  b.reserve(n);
  return b;
}

// The capacities of every idle buffer, taken out of the pool, in increasing order.
std::vector<size_t> drain(BufferPool& pool) {
  std::vector<size_t> out;
  for (Bytes b = pool.get(); b.capacity() > 0; b = pool.get()) out.push_back(b.capacity());
  std::sort(out.begin(), out.end());
  return out;
}

// Idle buffers are kept up to the count given and up to kMaxIdleBytes of capacity; others are freed.
TEST(BufferPoolTest, KeepsIdleBuffersWithinCountAndBytes) {
  BufferPool pool(2);
  EXPECT_EQ(pool.get().capacity(), 0u);  // none idle yet

  pool.put(withCapacity(100));
  pool.put(withCapacity(200));
  pool.put(withCapacity(300));  // a third buffer is one too many
  EXPECT_EQ(drain(pool), (std::vector<size_t>{100, 200}));

  pool.put(withCapacity(BufferPool::kMaxIdleBytes - 10));
  pool.put(withCapacity(11));  // would pass the byte bound
  pool.put(withCapacity(10));
  EXPECT_EQ(drain(pool), (std::vector<size_t>{10, BufferPool::kMaxIdleBytes - 10}));
}

// A buffer asked for by size holds at least that much and less than four times it.
TEST(BufferPoolTest, ABufferForASizeIsNotFarLarger) {
  BufferPool pool(16);
  for (size_t n : {size_t(1000), size_t(5000), size_t(1) << 20}) pool.put(withCapacity(n));
  EXPECT_EQ(pool.get(600).capacity(), 1000u);   // 512 < 600 <= 1024
  EXPECT_EQ(pool.get(1000).capacity(), 0u);     // the one of 1000 is taken; 5000 is too large for 1000
  EXPECT_EQ(pool.get(100).capacity(), 0u);
  EXPECT_EQ(pool.get(4097).capacity(), 5000u);
  EXPECT_EQ(pool.get((size_t(1) << 20) + 1).capacity(), 0u);  // a MiB is less than asked
  EXPECT_EQ(pool.get(size_t(1) << 20).capacity(), size_t(1) << 20);
  EXPECT_EQ(pool.get(0).capacity(), 0u);
}

}  // namespace
}  // namespace qarc
