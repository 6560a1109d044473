#include "format/cbor_head.h"

namespace qarc {

void AppendCborHead(Bytes& out, uint8_t major, uint64_t value) {
  uint8_t m = uint8_t(major << 5);
  if (value < 24) {
    out.push_back(uint8_t(m | value));
    return;
  }
  int bytes;
  uint8_t info;
  if (value <= 0xFF) {
    bytes = 1, info = 24;
  } else if (value <= 0xFFFF) {
    bytes = 2, info = 25;
  } else if (value <= 0xFFFFFFFF) {
    bytes = 4, info = 26;
  } else {
    bytes = 8, info = 27;
  }
  out.push_back(uint8_t(m | info));
  for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(value >> (8 * i)));
}

std::string CborTypeName(const CborHead& head) {
  switch (head.major) {
    case kCborUnsigned:
      return "positive integer";
    case kCborNegative:
      return "negative integer";
    case kCborBytes:
      return "byte string";
    case kCborText:
      return "text string";
    case kCborArray:
      return "array";
    case kCborMap:
      return "map";
    case kCborTag:
      return "tag";
    default:
      break;
  }
  switch (head.info) {
    case kCborFalse:
    case kCborTrue:
      return "boolean";
    case kCborNull:
      return "null";
    case kCborUndefined:
      return "undefined";
    case 25:
    case 26:
    case 27:
      return "floating-point number";
    default:
      return "simple value";
  }
}

}  // namespace qarc
