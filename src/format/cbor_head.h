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

struct CborHead {
  uint8_t major = 0;
  uint8_t info = 0;    // additional information, 0..31
  uint64_t value = 0;  // the argument: integer value, length, count, tag number or simple value; 0 when indefinite

  bool indefinite() const { return info == kCborIndefinite; }
  bool isBreak() const { return major == kCborSimple && info == kCborIndefinite; }
  bool isNullOrUndefined() const {
    return major == kCborSimple && (info == kCborNull || info == kCborUndefined);
  }
};

// Reads the head at `pos`, advancing past it. Returns false, leaving `pos`, when the input ends inside the head.
// Additional information 28..30 is returned as read; the caller decides whether it is allowed.
bool ReadCborHead(ByteSpan data, size_t& pos, CborHead& head);

// Appends the shortest head for `value` (RFC 8949 preferred serialization).
void AppendCborHead(Bytes& out, uint8_t major, uint64_t value);

// A short English name of the item's type, for error texts: "positive integer", "text string", "map", ...
std::string CborTypeName(const CborHead& head);

}  // namespace qarc
