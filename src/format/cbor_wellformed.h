// The well-formedness pass that the index decoder runs over its whole input before decoding anything.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"

namespace qarc {

// Limits of the index decoder. Arrays, maps and tags each open one nesting level; the top-level item is level 1.
constexpr int kCborMaxNestedLevels = 32;
constexpr uint64_t kCborMaxArrayElements = 131072;
constexpr uint64_t kCborMaxMapPairs = 131072;
// The top-level array (the list of index records) has a limit of its own: a record can take a single byte, and
// each one decoded costs far more than that in memory.
constexpr uint64_t kCborMaxTopLevelElements = uint64_t(1) << 24;

// Succeeds when `data` is exactly one well-formed CBOR data item within the limits above. Errors:
//   empty input                         "EOF"
//   input ending inside the item        "unexpected EOF"
//   bytes after the item                "cbor: N bytes of extraneous data starting at index I"
//   too deep                            "cbor: exceeded max nested level 32"
//   too many array elements / map pairs "cbor: exceeded max number of elements 131072 for CBOR array",
//                                       "cbor: exceeded max number of key-value pairs 131072 for CBOR map"
//                                       (16777216 for a top-level array)
//   any other malformation              a "cbor: ..." text naming it
// All of kind Corrupt (the limits included: a damaged length can declare any count).
// Runs in one iterative pass with a fixed-size stack and allocates nothing; declared lengths are checked
// against the bytes that remain.
Status CheckCborWellFormed(ByteSpan data);

}  // namespace qarc
