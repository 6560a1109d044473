#include "base/buffer_pool.h"

#include <gtest/gtest.h>

namespace qarc {
namespace {

Bytes withCapacity(size_t n) {
  Bytes b;
  b.reserve(n);
  return b;
}

// Idle buffers are kept up to the count given and up to kMaxIdleBytes of capacity; others are freed.
TEST(BufferPoolTest, KeepsIdleBuffersWithinCountAndBytes) {
  BufferPool pool(2);
  EXPECT_EQ(pool.get().capacity(), 0u);  // none idle yet

  pool.put(withCapacity(100));
  pool.put(withCapacity(200));
  pool.put(withCapacity(300));  // a third buffer is one too many
  EXPECT_EQ(pool.get().capacity(), 200u);
  EXPECT_EQ(pool.get().capacity(), 100u);
  EXPECT_EQ(pool.get().capacity(), 0u);

  pool.put(withCapacity(BufferPool::kMaxIdleBytes - 10));
  pool.put(withCapacity(11));  // would pass the byte bound
  pool.put(withCapacity(10));
  EXPECT_EQ(pool.get().capacity(), 10u);
  EXPECT_EQ(pool.get().capacity(), BufferPool::kMaxIdleBytes - 10);
  EXPECT_EQ(pool.get().capacity(), 0u);
}

}  // namespace
}  // namespace qarc
