#include "format/cbor_wellformed.h"

#include <array>
#include <string>

#include "format/cbor_head.h"

namespace qarc {
namespace {

// One open array, map or tag. For a map, items count keys and values separately.
struct Frame {
  uint8_t major = 0;
  bool indefinite = false;
  uint64_t remaining = 0;  // items still due (definite containers; 1 for a tag)
  uint64_t seen = 0;       // items met so far (indefinite containers)
};

std::string majorName(uint8_t major) {
  CborHead h;
  h.major = major;
  return CborTypeName(h);
}

Error nestedLevelError() {
  return Error("cbor: exceeded max nested level " + std::to_string(kCborMaxNestedLevels));
}
Error arrayLimitError() {
  return Error("cbor: exceeded max number of elements " + std::to_string(kCborMaxArrayElements) + " for CBOR array");
}
Error mapLimitError() {
  return Error("cbor: exceeded max number of key-value pairs " + std::to_string(kCborMaxMapPairs) + " for CBOR map");
}

class WellFormedChecker {
 public:
  explicit WellFormedChecker(ByteSpan data) : data_(data) {}

  Status Run() {
    if (data_.empty()) return Fail("EOF");
    do {
      auto st = nextItem();
      if (!st) return st;
    } while (depth_ > 0);
    if (pos_ < data_.size()) {
      return Fail("cbor: " + std::to_string(data_.size() - pos_) + " bytes of extraneous data starting at index " +
                  std::to_string(pos_));
    }
    return Ok();
  }

 private:
  // Reads one head and whatever it owns directly (string bytes); opens containers and closes finished ones.
  Status nextItem() {
    CborHead h;
    if (!ReadCborHead(data_, pos_, h)) return Fail("unexpected EOF");
    if (h.isBreak()) return closeIndefinite();
    if (auto st = countInOpenContainer(); !st) return st;
    if (h.info >= 28 && h.info <= 30) {
      return Fail("cbor: invalid additional information " + std::to_string(h.info) + " for " + majorName(h.major));
    }
    switch (h.major) {
      case kCborUnsigned:
      case kCborNegative:
        if (h.indefinite()) return Fail("cbor: invalid additional information 31 for " + majorName(h.major));
        return itemDone();
      case kCborBytes:
      case kCborText:
        if (auto st = h.indefinite() ? skipChunks(h.major) : skipString(h.value); !st) return st;
        return itemDone();
      case kCborArray:
      case kCborMap:
        return open(h);
      case kCborTag:
        if (h.indefinite()) return Fail("cbor: invalid additional information 31 for tag");
        return open(h);
      default:
        if (h.info == 24 && h.value < 32) {
          return Fail("cbor: invalid simple value " + std::to_string(h.value) + " in two-byte form");
        }
        return itemDone();
    }
  }

  // Counts a new item (not a break) against the limit of an indefinite container it belongs to.
  Status countInOpenContainer() {
    if (depth_ == 0) return Ok();
    Frame& f = stack_[depth_ - 1];
    if (!f.indefinite) return Ok();
    ++f.seen;
    if (f.major == kCborArray && f.seen > kCborMaxArrayElements) return Fail(arrayLimitError());
    if (f.major == kCborMap && (f.seen + 1) / 2 > kCborMaxMapPairs) return Fail(mapLimitError());
    return Ok();
  }

  Status open(const CborHead& h) {
    if (depth_ >= kCborMaxNestedLevels) return Fail(nestedLevelError());
    Frame f;
    f.major = h.major;
    f.indefinite = h.indefinite();
    if (h.major == kCborTag) {
      f.remaining = 1;
    } else if (!f.indefinite) {
      if (h.major == kCborArray && h.value > kCborMaxArrayElements) return Fail(arrayLimitError());
      if (h.major == kCborMap && h.value > kCborMaxMapPairs) return Fail(mapLimitError());
      f.remaining = h.major == kCborMap ? 2 * h.value : h.value;
    }
    stack_[depth_++] = f;
    if (!f.indefinite && f.remaining == 0) return closeFinished();
    return Ok();
  }

  Status closeIndefinite() {
    if (depth_ == 0 || !stack_[depth_ - 1].indefinite) return Fail("cbor: unexpected \"break\" code");
    const Frame& f = stack_[depth_ - 1];
    if (f.major == kCborMap && f.seen % 2 != 0) return Fail("cbor: \"break\" code after a map key without its value");
    --depth_;
    return itemDone();
  }

  // An item has ended: it counts towards its definite parent, which may end in turn.
  Status itemDone() {
    while (depth_ > 0) {
      Frame& f = stack_[depth_ - 1];
      if (f.indefinite) break;
      if (--f.remaining > 0) break;
      --depth_;
    }
    return Ok();
  }

  // A container opened with zero items is finished at once.
  Status closeFinished() {
    --depth_;
    return itemDone();
  }

  Status skipString(uint64_t length) {
    if (length > data_.size() - pos_) return Fail("unexpected EOF");
    pos_ += size_t(length);
    return Ok();
  }

  // Chunks of an indefinite-length string: definite strings of the same major type, closed by a break.
  Status skipChunks(uint8_t major) {
    for (;;) {
      CborHead c;
      if (!ReadCborHead(data_, pos_, c)) return Fail("unexpected EOF");
      if (c.isBreak()) return Ok();
      if (c.major != major) {
        return Fail("cbor: wrong element type " + CborTypeName(c) + " for indefinite-length " + majorName(major));
      }
      if (c.info >= 28 && c.info <= 30) {
        return Fail("cbor: invalid additional information " + std::to_string(c.info) + " for " + majorName(major));
      }
      if (c.indefinite()) {
        return Fail("cbor: indefinite-length chunk inside indefinite-length " + majorName(major));
      }
      if (auto st = skipString(c.value); !st) return st;
    }
  }

  ByteSpan data_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::array<Frame, kCborMaxNestedLevels> stack_{};
};

}  // namespace

Status CheckCborWellFormed(ByteSpan data) { return WellFormedChecker(data).Run(); }

}  // namespace qarc
