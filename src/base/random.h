// The secure random source and version-4 UUIDs: the operating system's CSPRNG, or bytes a test gives to fix salts,
// nonces and UUIDs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

namespace qarc {

class RandomSource {
 public:
  RandomSource() = default;  // OpenSSL's RAND_bytes
  explicit RandomSource(std::function<void(std::span<uint8_t>)> fill) : fill_(std::move(fill)) {}

  // Fills `out`. A failure of the system's source is treated as impossible to recover from: the process stops with
  // a fatal diagnostic, so a partly filled buffer is never used. A test's function is called as it is, on the
  // thread that draws (a run draws from one thread at a time), and keeps its state from draw to draw.
  void Fill(std::span<uint8_t> out) const;

  // 16 random bytes with byte 6 = (b6 & 0x0F) | 0x40 and byte 8 = (b8 & 0x3F) | 0x80. The system's source is drawn
  // in blocks of many UUIDs per thread; a test's source is asked once per UUID.
  std::array<uint8_t, 16> NewUUIDv4() const;

 private:
  std::function<void(std::span<uint8_t>)> fill_;
};

}  // namespace qarc
