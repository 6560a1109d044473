// The well-formedness pass that the index decoder runs over its whole input before decoding anything.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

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

// The same pass over an input of `total` bytes that arrives in pieces, for a top-level array: each call checks the
// array's next element, so that each can be decoded as soon as it is known to be well formed, and the input is
// never held whole. Calls give the input from Position() on (`window`, whose first byte lies at offset `base`);
// the results, errors and their order are those of CheckCborWellFormed over the whole input.
class CborStreamChecker {
 public:
  explicit CborStreamChecker(uint64_t total);
  ~CborStreamChecker();
  CborStreamChecker(const CborStreamChecker&) = delete;
  CborStreamChecker& operator=(const CborStreamChecker&) = delete;

  enum class Step {
    Element,     // [ElementStart(), Position()) is the next element, well formed
    End,         // the array has ended where the input does
    NeedMore,    // the window ends inside the next item: call again with it longer
    Failed,      // Failure() tells why; every later call fails alike
    NotAnArray,  // the input does not start with an array's head: check it whole instead
  };
  Step Next(ByteSpan window, uint64_t base);
  uint64_t Position() const;
  uint64_t ElementStart() const { return elementStart_; }
  const Error& Failure() const { return *error_; }

 private:
  Step fail(Error error);

  struct State;
  std::unique_ptr<State> state_;
  uint64_t total_;
  uint64_t elementStart_ = 0;
  std::optional<Error> error_;
};

}  // namespace qarc
