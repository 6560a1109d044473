// Owning text and byte strings for the fields of an index record, small enough that a million records fit in
// memory: CompactText is 16 bytes and keeps up to 15 bytes in place (a type name, most file names), CompactBytes
// is 17 bytes and keeps up to 16 in place (a UUID, a chunk group id). Longer values live in one heap block of
// exactly their size. Both have value semantics and the part of the std::string / Bytes interface the records'
// users need; they convert implicitly to std::string_view / ByteSpan, and explicitly (str(), bytes()) to the
// standard types.
//
// Layout (N = 15 or 16, the in-place capacity; the object is N + 1 bytes, alignment 1):
//   in place: bytes [0, N) the value, zero beyond its end; byte N holds N - size (so a 15-byte text ends in 0)
//   on heap:  bytes [0, 8) the block's address; bytes [8, 16) the size (for N = 15, the low 56 bits of the 64-bit
//             word whose highest byte is byte 15); byte N holds kOnHeap
// A text's heap block holds one byte more, a terminating zero, so c_str() costs nothing in either form.
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <new>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace qarc {

namespace compact_detail {

template <size_t N>
class Storage {
  static_assert(N == 15 || N == 16);

 public:
  Storage() noexcept { setEmpty(); }
  Storage(const Storage& o) {
    if (o.onHeap()) {
      setEmpty();
      assign(o.bytePtr(), o.size());
    } else {
      std::memcpy(raw_, o.raw_, sizeof raw_);
    }
  }
  Storage(Storage&& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    o.setEmpty();
  }
  Storage& operator=(const Storage& o) {
    if (this != &o) assign(o.bytePtr(), o.size());
    return *this;
  }
  Storage& operator=(Storage&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(raw_, o.raw_, sizeof raw_);
      o.setEmpty();
    }
    return *this;
  }
  ~Storage() { release(); }

  size_t size() const noexcept { return onHeap() ? heapSize() : N - raw_[N]; }
  bool empty() const noexcept { return size() == 0; }
  const uint8_t* bytePtr() const noexcept { return onHeap() ? heapBlock() : raw_; }
  uint8_t* bytePtr() noexcept { return onHeap() ? heapBlock() : raw_; }

  // Replaces the value with `n` bytes from `p`, which may lie inside the current value.
  void assign(const void* p, size_t n) { build(n, [&](uint8_t* out) { copyBytes(out, p, n); }); }
  // Keeps the first `n` bytes (zeros after the old end).
  void resize(size_t n) {
    const size_t keep = size() < n ? size() : n;
    build(n, [&](uint8_t* out) {
      copyBytes(out, bytePtr(), keep);
      std::memset(out + keep, 0, n - keep);
    });
  }
  void clear() noexcept {
    release();
    setEmpty();
  }

 private:
  static constexpr uint8_t kOnHeap = 0x80;
  static constexpr size_t kTerminator = N == 15 ? 1 : 0;  // texts keep a zero after the value

  static void copyBytes(uint8_t* out, const void* p, size_t n) {
    if (n > 0) std::memcpy(out, p, n);
  }

  bool onHeap() const noexcept { return raw_[N] == kOnHeap; }
  uint8_t* heapBlock() const noexcept {
    uint8_t* p;
    std::memcpy(&p, raw_, sizeof p);
    return p;
  }
  uint64_t heapSize() const noexcept {
    uint64_t w;
    std::memcpy(&w, raw_ + 8, 8);
    if constexpr (N == 16) return w;
    if constexpr (std::endian::native == std::endian::little) return w & ((uint64_t(1) << 56) - 1);
    return w >> 8;
  }
  void setEmpty() noexcept {
    std::memset(raw_, 0, sizeof raw_);
    raw_[N] = N;
  }
  void release() noexcept {
    if (onHeap()) ::operator delete(heapBlock());
  }

  // Makes a value of `n` bytes that `fill` writes, then drops the old one (so `fill` may read it).
  template <typename Fill>
  void build(size_t n, Fill&& fill) {
    uint8_t next[N + 1] = {};
    if (n <= N) {
      fill(next);
      next[N] = uint8_t(N - n);
    } else {
      auto* block = static_cast<uint8_t*>(::operator new(n + kTerminator));
      fill(block);
      if constexpr (kTerminator != 0) block[n] = 0;
      std::memcpy(next, &block, sizeof block);
      uint64_t w = n;
      if constexpr (N == 15) {
        w = std::endian::native == std::endian::little ? w | (uint64_t(kOnHeap) << 56) : (w << 8) | kOnHeap;
      }
      std::memcpy(next + 8, &w, 8);
      next[N] = kOnHeap;
    }
    release();
    std::memcpy(raw_, next, sizeof raw_);
  }

  uint8_t raw_[N + 1];
};

}  // namespace compact_detail

class CompactText {
 public:
  CompactText() = default;
  CompactText(std::string_view s) { s_.assign(s.data(), s.size()); }
  CompactText(const char* s) : CompactText(std::string_view(s)) {}
  CompactText(const std::string& s) : CompactText(std::string_view(s)) {}
  CompactText& operator=(std::string_view s) {
    s_.assign(s.data(), s.size());
    return *this;
  }
  CompactText& operator=(const char* s) { return *this = std::string_view(s); }
  CompactText& operator=(const std::string& s) { return *this = std::string_view(s); }
  void assign(const char* p, size_t n) { s_.assign(p, n); }

  size_t size() const noexcept { return s_.size(); }
  size_t length() const noexcept { return s_.size(); }
  bool empty() const noexcept { return s_.empty(); }
  const char* data() const noexcept { return reinterpret_cast<const char*>(s_.bytePtr()); }
  const char* c_str() const noexcept { return data(); }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  char operator[](size_t i) const noexcept { return data()[i]; }
  char back() const noexcept { return data()[size() - 1]; }
  void clear() noexcept { s_.clear(); }

  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const CompactText& a, const CompactText& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const CompactText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const CompactText& a, const char* b) noexcept { return a.view() == b; }
  friend bool operator==(const CompactText& a, const std::string& b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const CompactText& a, const CompactText& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const CompactText& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }
  friend std::string operator+(std::string_view a, const CompactText& b) { return std::string(a) += b.view(); }
  friend std::string operator+(const CompactText& a, std::string_view b) { return std::string(a.view()) += b; }

 private:
  compact_detail::Storage<15> s_;
};

class CompactBytes {
 public:
  CompactBytes() = default;
  CompactBytes(ByteSpan b) { s_.assign(b.data(), b.size()); }
  CompactBytes(const Bytes& b) : CompactBytes(ByteSpan(b)) {}
  CompactBytes(size_t n, uint8_t value) { assign(n, value); }
  CompactBytes& operator=(ByteSpan b) {
    s_.assign(b.data(), b.size());
    return *this;
  }
  CompactBytes& operator=(const Bytes& b) { return *this = ByteSpan(b); }
  void assign(const uint8_t* first, const uint8_t* last) { s_.assign(first, size_t(last - first)); }
  template <typename It>
  void assign(It first, It last) {
    *this = Bytes(first, last);
  }
  void assign(size_t n, uint8_t value) {
    s_.resize(0);
    s_.resize(n);
    if (value != 0) std::memset(s_.bytePtr(), value, n);
  }
  void resize(size_t n) { s_.resize(n); }

  size_t size() const noexcept { return s_.size(); }
  bool empty() const noexcept { return s_.empty(); }
  const uint8_t* data() const noexcept { return s_.bytePtr(); }
  uint8_t* data() noexcept { return s_.bytePtr(); }
  const uint8_t* begin() const noexcept { return data(); }
  const uint8_t* end() const noexcept { return data() + size(); }
  uint8_t operator[](size_t i) const noexcept { return data()[i]; }
  uint8_t& operator[](size_t i) noexcept { return data()[i]; }
  void clear() noexcept { s_.clear(); }

  ByteSpan span() const noexcept { return {data(), size()}; }
  operator ByteSpan() const noexcept { return span(); }
  Bytes bytes() const { return Bytes(begin(), end()); }

  friend bool operator==(const CompactBytes& a, ByteSpan b) noexcept {
    return a.size() == b.size() && (b.empty() || std::memcmp(a.data(), b.data(), b.size()) == 0);
  }
  friend bool operator==(const CompactBytes& a, const CompactBytes& b) noexcept { return a == b.span(); }
  friend bool operator==(const CompactBytes& a, const Bytes& b) noexcept { return a == ByteSpan(b); }

 private:
  compact_detail::Storage<16> s_;
};

static_assert(sizeof(CompactText) == 16 && alignof(CompactText) == 1);
static_assert(sizeof(CompactBytes) == 17 && alignof(CompactBytes) == 1);

// For test failures: a text as it is, bytes as hex.
std::ostream& operator<<(std::ostream& os, const CompactText& t);
std::ostream& operator<<(std::ostream& os, const CompactBytes& b);

}  // namespace qarc
