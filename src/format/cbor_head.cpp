#include "format/cbor_head.h"

namespace qarc {

bool ReadCborHead(ByteSpan data, size_t& pos, CborHead& head) {
  if (pos >= data.size()) return false;
  uint8_t initial = data[pos];
  head.major = uint8_t(initial >> 5);
  head.info = uint8_t(initial & 0x1F);
  size_t extra = 0;
  if (head.info >= 24 && head.info <= 27) extra = size_t(1) << (head.info - 24);
  if (data.size() - pos - 1 < extra) return false;
  if (head.info < 24) {
    head.value = head.info;
  } else {
    uint64_t v = 0;
    for (size_t i = 0; i < extra; ++i) v = (v << 8) | data[pos + 1 + i];
    head.value = v;
  }
  pos += 1 + extra;
  return true;
}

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
