#include "format/cbor_wellformed.h"

#include <array>
#include <optional>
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
  return Error(ErrorKind::Corrupt, "cbor: exceeded max nested level " + std::to_string(kCborMaxNestedLevels));
}
Error arrayLimitError(uint64_t limit) {
  return Error(ErrorKind::Corrupt, "cbor: exceeded max number of elements " + std::to_string(limit) + " for CBOR array");
}
Error extraneous(uint64_t count, uint64_t at) {
  return Error(ErrorKind::Corrupt, "cbor: " + std::to_string(count) + " bytes of extraneous data starting at index " +
                                       std::to_string(at));
}
Error mapLimitError() {
  return Error(ErrorKind::Corrupt,
               "cbor: exceeded max number of key-value pairs " + std::to_string(kCborMaxMapPairs) + " for CBOR map");
}

// Internal steps return false after recording the error in err_, so the per-item path carries no error values.
// In window mode `data_` is the part of a longer input that starts at offset `base_`; declared lengths are checked
// against the whole input's `total_` bytes, and an item that runs past the window while the input goes on is not
// an error but a request for more (needMore_).
class WellFormedChecker {
 public:
  explicit WellFormedChecker(ByteSpan data) : data_(data), total_(data.size()) {}
  WellFormedChecker(ByteSpan window, uint64_t base, uint64_t total)
      : data_(window), base_(base), total_(total), more_(base + window.size() < total) {}

  Status Run() {
    if (data_.empty()) return Fail(ErrorKind::Corrupt, "EOF");
    do {
      if (!nextItem()) return Fail(std::move(*err_));
    } while (depth_ > 0);
    if (pos_ < data_.size()) return Fail(extraneous(data_.size() - pos_, pos_));
    return Ok();
  }

 private:
  bool fail(std::string message) {
    err_ = Error(ErrorKind::Corrupt, std::move(message));
    return false;
  }
  bool fail(Error error) {
    err_ = std::move(error);
    return false;
  }
  bool truncated() { return fail("unexpected EOF"); }
  // The window ends inside an item: more is asked for when the input goes on, else the input is truncated.
  bool windowEnds() {
    if (!more_) return truncated();
    needMore_ = true;
    return false;
  }
  uint64_t remaining() const { return total_ - base_ - pos_; }

  // Reads one head and whatever it owns directly (string bytes); opens containers and closes finished ones.
  bool nextItem() {
    CborHead h;
    if (!ReadCborHead(data_, pos_, h)) return windowEnds();
    if (h.isBreak()) return closeIndefinite();
    if (depth_ > 0 && stack_[depth_ - 1].indefinite && !countInIndefinite(stack_[depth_ - 1])) return false;
    if (h.info >= 28 && h.info <= 30) {
      return fail("cbor: invalid additional information " + std::to_string(h.info) + " for " + majorName(h.major));
    }
    switch (h.major) {
      case kCborUnsigned:
      case kCborNegative:
        if (h.indefinite()) return fail("cbor: invalid additional information 31 for " + majorName(h.major));
        break;
      case kCborBytes:
      case kCborText:
        if (!(h.indefinite() ? skipChunks(h.major) : skipString(h.value))) return false;
        break;
      case kCborArray:
      case kCborMap:
        return open(h);
      case kCborTag:
        if (h.indefinite()) return fail("cbor: invalid additional information 31 for tag");
        return open(h);
      default:
        if (h.info == 24 && h.value < 32) {
          return fail("cbor: invalid simple value " + std::to_string(h.value) + " in two-byte form");
        }
        break;
    }
    itemDone();
    return true;
  }

  // Counts a new item (not a break) against the limit of the indefinite container it belongs to.
  bool countInIndefinite(Frame& f) {
    ++f.seen;
    const uint64_t limit = &f == &stack_[0] ? kCborMaxTopLevelElements : kCborMaxArrayElements;
    if (f.major == kCborArray && f.seen > limit) return fail(arrayLimitError(limit));
    if (f.major == kCborMap && (f.seen + 1) / 2 > kCborMaxMapPairs) return fail(mapLimitError());
    return true;
  }

  bool open(const CborHead& h) {
    if (depth_ >= kCborMaxNestedLevels) return fail(nestedLevelError());
    Frame f;
    f.major = h.major;
    f.indefinite = h.indefinite();
    if (h.major == kCborTag) {
      f.remaining = 1;
    } else if (!f.indefinite) {
      const uint64_t limit = depth_ == 0 ? kCborMaxTopLevelElements : kCborMaxArrayElements;
      if (h.major == kCborArray && h.value > limit) return fail(arrayLimitError(limit));
      // Every element takes at least one byte: a longer declared count can't be met.
      if (h.major == kCborArray && h.value > remaining()) return truncated();
      if (h.major == kCborMap && h.value > kCborMaxMapPairs) return fail(mapLimitError());
      f.remaining = h.major == kCborMap ? 2 * h.value : h.value;
    }
    if (!f.indefinite && f.remaining == 0) {
      itemDone();  // an empty container ends where it starts
      return true;
    }
    stack_[depth_++] = f;
    return true;
  }

  bool closeIndefinite() {
    if (depth_ == 0 || !stack_[depth_ - 1].indefinite) return fail("cbor: unexpected \"break\" code");
    const Frame& f = stack_[depth_ - 1];
    if (f.major == kCborMap && f.seen % 2 != 0) return fail("cbor: \"break\" code after a map key without its value");
    --depth_;
    itemDone();
    return true;
  }

  // An item has ended: it counts towards its definite parent, which may end in turn.
  void itemDone() {
    while (depth_ > 0) {
      Frame& f = stack_[depth_ - 1];
      if (f.indefinite || --f.remaining > 0) return;
      --depth_;
    }
  }

  bool skipString(uint64_t length) {
    if (length > remaining()) return truncated();
    if (length > data_.size() - pos_) return windowEnds();
    pos_ += size_t(length);
    return true;
  }

  // Chunks of an indefinite-length string: definite strings of the same major type, closed by a break.
  bool skipChunks(uint8_t major) {
    for (;;) {
      CborHead c;
      if (!ReadCborHead(data_, pos_, c)) return windowEnds();
      if (c.isBreak()) return true;
      if (c.major != major) {
        return fail("cbor: wrong element type " + CborTypeName(c) + " for indefinite-length " + majorName(major));
      }
      if (c.info >= 28 && c.info <= 30) {
        return fail("cbor: invalid additional information " + std::to_string(c.info) + " for " + majorName(major));
      }
      if (c.indefinite()) {
        return fail("cbor: indefinite-length chunk inside indefinite-length " + majorName(major));
      }
      if (!skipString(c.value)) return false;
    }
  }

  friend class qarc::CborStreamChecker;

  ByteSpan data_;
  uint64_t base_ = 0;
  uint64_t total_ = 0;
  bool more_ = false;
  bool needMore_ = false;
  size_t pos_ = 0;
  int depth_ = 0;
  std::array<Frame, kCborMaxNestedLevels> stack_{};
  std::optional<Error> err_;
};

}  // namespace

Status CheckCborWellFormed(ByteSpan data) { return WellFormedChecker(data).Run(); }

// Between calls only the top level is open (the array, at depth 1, or nothing once it has ended), so its frame, the
// depth and the position are all there is to keep.
struct CborStreamChecker::State {
  Frame top;
  int depth = 0;
  uint64_t pos = 0;
  bool started = false;
  bool ended = false;
};

CborStreamChecker::CborStreamChecker(uint64_t total) : state_(std::make_unique<State>()), total_(total) {}
CborStreamChecker::~CborStreamChecker() = default;

uint64_t CborStreamChecker::Position() const { return state_->pos; }

CborStreamChecker::Step CborStreamChecker::Next(ByteSpan window, uint64_t base) {
  State& st = *state_;
  if (error_) return Step::Failed;
  if (st.ended) return Step::End;
  if (total_ == 0) return fail(Error(ErrorKind::Corrupt, "EOF"));
  WellFormedChecker c(window, base, total_);
  c.pos_ = size_t(st.pos - base);
  c.depth_ = st.depth;
  c.stack_[0] = st.top;
  auto stopped = [&] {
    if (c.needMore_) return Step::NeedMore;
    return fail(std::move(*c.err_));
  };
  if (!st.started) {
    CborHead h;
    size_t at = c.pos_;
    if (!ReadCborHead(window, at, h) || h.major != kCborArray || (h.info >= 28 && h.info <= 30)) {
      if (at == c.pos_ && c.more_ && window.size() - c.pos_ < 9) return Step::NeedMore;
      return Step::NotAnArray;
    }
    if (!c.nextItem()) return stopped();
    st.started = true;
    elementStart_ = base + c.pos_;
  } else if (c.depth_ > 0) {
    const bool isBreak = st.top.indefinite && c.pos_ < window.size() && window[c.pos_] == kCborBreakByte;
    elementStart_ = st.pos;
    do {
      if (!c.nextItem()) return stopped();
    } while (c.depth_ > 1);
    if (!isBreak) {
      st.top = c.stack_[0];
      st.depth = c.depth_;
      st.pos = base + c.pos_;
      return Step::Element;
    }
  }
  st.top = c.stack_[0];
  st.depth = c.depth_;
  st.pos = base + c.pos_;
  if (st.depth > 0) return Next(window, base);  // the array's head, then its first element
  st.ended = true;
  if (st.pos < total_) return fail(extraneous(total_ - st.pos, st.pos));
  return Step::End;
}

CborStreamChecker::Step CborStreamChecker::fail(Error error) {
  error_ = std::move(error);
  state_->ended = true;
  return Step::Failed;
}

}  // namespace qarc
