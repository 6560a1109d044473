/*
 * Names a CBOR item for error texts, by major type first; only major type 7 goes on to the
 * additional information, which tells booleans, null, undefined and floats apart.
 */
#include "format/cbor_head.h"

namespace qarc {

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
    // Half, single and double precision floats share one name.
    case 25:
    case 26:
    case 27:
      return "floating-point number";
    default:
      return "simple value";
  }
}

}  // namespace qarc
