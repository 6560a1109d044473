// The decoder's allocations against what a frame declares. These tests replace the global operator new to record
// the largest single allocation, so they run in an executable of their own: the replacement touches nothing else.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "protect/zstd_profile.h"

// Records the largest single allocation made through operator new while a probe is active, so that tests can
// show that the decoder does not preallocate what a frame merely declares. Everything else is plain malloc/free.
// Under AddressSanitizer the sanitizer owns operator new (and refuses absurd sizes by itself), so the probe is off.
namespace {
std::atomic<bool> gProbeActive{false};
std::atomic<size_t> gLargestAllocation{0};
}  // namespace

#ifndef __SANITIZE_ADDRESS__
void* operator new(size_t size) {
  if (gProbeActive.load(std::memory_order_relaxed)) {
    size_t seen = gLargestAllocation.load(std::memory_order_relaxed);
    while (size > seen && !gLargestAllocation.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace qarc {
namespace {

class AllocationProbe {
 public:
  AllocationProbe() {
    gLargestAllocation = 0;
    gProbeActive = true;
  }
  ~AllocationProbe() { gProbeActive = false; }
  size_t largest() const { return gLargestAllocation; }
};

constexpr uint32_t kFrameMagic = 0xFD2FB528;
constexpr size_t kKiB = 1024, kMiB = 1024 * 1024;

std::string ErrorOf(ByteSpan input) {
  Result<Bytes> r = ZstdDecompress(input);
  return r ? std::string("<no error>") : r.error().message();
}

// 256 MiB of zeros as 2048 RLE blocks of 128 KiB: an 8 KiB frame, with or without its size declared.
Bytes ZeroBomb(bool declareSize, uint64_t declared = 256ull << 20, size_t blocks = 2048) {
  Bytes f(4);
  StoreU32(f.data(), kFrameMagic);
  if (declareSize) {
    f.push_back(0xC0);  // eight-byte content size, not single-segment, no checksum
    f.push_back(0x38);  // 128 KiB window
    f.resize(f.size() + 8);
    StoreU64(&f[f.size() - 8], declared);
  } else {
    f.push_back(0x00);
    f.push_back(0x38);
  }
  for (size_t i = 0; i < blocks; ++i) {
    uint32_t bh = (128u << 10) << 3 | (1u << 1) | (i + 1 == blocks ? 1u : 0u);  // RLE
    f.insert(f.end(), {uint8_t(bh), uint8_t(bh >> 8), uint8_t(bh >> 16), 0x00});
  }
  return f;
}

TEST(ZstdProfileTest, DeclaredSizeBeyondTheLimitFailsBeforeDecoding) {
  AllocationProbe probe;
  EXPECT_EQ(ErrorOf(ZeroBomb(true, 100ull << 30, 1)), "decompressed size exceeds configured limit");
  EXPECT_EQ(ErrorOf(ZeroBomb(true, (64ull << 30) + 1, 1)), "decompressed size exceeds configured limit");
  EXPECT_LT(probe.largest(), 1 * kMiB);
}

TEST(ZstdProfileTest, FalseDeclaredSizeIsNotPreallocated) {
  AllocationProbe probe;
  // Two blocks (256 KiB) under a declared 60 GiB: the frame cannot produce what it declares.
  EXPECT_EQ(ErrorOf(ZeroBomb(true, 60ull << 30, 2)), "frame size does not match size on stream");
  EXPECT_LT(probe.largest(), 4 * kMiB);
}

TEST(ZstdProfileTest, HighlyCompressedFrameDecodesWithOutputGrowingAsProduced) {
  for (bool declared : {false, true}) {
    const Bytes bomb = ZeroBomb(declared);
    ASSERT_LT(bomb.size(), 10 * kKiB);
    AllocationProbe probe;
    Result<Bytes> r = ZstdDecompress(bomb);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->size(), 256ull << 20);
    // Growth follows production: one buffer of the declared size, or at most twice what was produced.
    EXPECT_LE(probe.largest(), (declared ? 256ull : 512ull) << 20);
    static const Bytes zeros(kMiB, 0);
    for (size_t at = 0; at < r->size(); at += kMiB) ASSERT_EQ(std::memcmp(r->data() + at, zeros.data(), kMiB), 0);
  }
}

}  // namespace
}  // namespace qarc
