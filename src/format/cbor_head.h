// The head of a CBOR data item (RFC 8949 section 3): major type, additional information and its argument.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"

namespace qarc {

enum CborMajor : uint8_t {
  kCborUnsigned = 0,
  kCborNegative = 1,
  kCborBytes = 2,
  kCborText = 3,
  kCborArray = 4,
  kCborMap = 5,
  kCborTag = 6,
  kCborSimple = 7,  // simple values, floats and the break code
};

constexpr uint8_t kCborIndefinite = 31;  // additional information of indefinite lengths and of the break code
constexpr uint8_t kCborFalse = 20;
constexpr uint8_t kCborTrue = 21;
constexpr uint8_t kCborNull = 22;
constexpr uint8_t kCborUndefined = 23;
constexpr uint8_t kCborBreakByte = 0xFF;
constexpr uint8_t kCborNullByte = 0xF6;
constexpr uint8_t kCborUndefinedByte = 0xF7;

struct CborHead {
  uint8_t initial = 0;  // the initial byte as read
  uint8_t major = 0;
  uint8_t info = 0;    // additional information, 0..31
  uint64_t value = 0;  // the argument: integer value, length, count, tag number or simple value; 0 when indefinite

  bool indefinite() const { return info == kCborIndefinite; }
  bool isBreak() const { return initial == kCborBreakByte; }
  bool isNullOrUndefined() const { return initial == kCborNullByte || initial == kCborUndefinedByte; }
};

// Reads the head at `pos`, advancing past it. Returns false, leaving `pos`, when the input ends inside the head.
// Additional information 28..30 is returned as read; the caller decides whether it is allowed.
inline bool ReadCborHead(ByteSpan data, size_t& pos, CborHead& head) {
  if (pos >= data.size()) return false;
  const uint8_t initial = data[pos];
  head.initial = initial;
  head.major = uint8_t(initial >> 5);
  head.info = uint8_t(initial & 0x1F);
  if (head.info < 24) {
    head.value = head.info;
    pos += 1;
    return true;
  }
  size_t extra = head.info <= 27 ? size_t(1) << (head.info - 24) : 0;
  if (data.size() - pos - 1 < extra) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < extra; ++i) v = (v << 8) | data[pos + 1 + i];
  head.value = v;
  pos += 1 + extra;
  return true;
}

// A short English name of the item's type, for error texts: "positive integer", "text string", "map", ...
std::string CborTypeName(const CborHead& head);

}  // namespace qarc
