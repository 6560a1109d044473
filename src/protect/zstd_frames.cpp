#include "protect/zstd_frames.h"

#include <algorithm>
#include <map>

#include "base/memory.h"
#include "protect/zstd_internal.h"  // ZSTD_STATIC_LINKING_ONLY: frame headers

namespace qarc {
namespace {

constexpr uint8_t kMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
constexpr size_t kMaxFrameHeader = 18;
constexpr uint64_t kMaxBlockContent = 128 << 10;
constexpr size_t kBlockHeaderSize = 3;
constexpr size_t kChecksumSize = 4;
constexpr size_t kWindow = 64 << 10;

// A frame found by the walk; `placed` when its plain offset is known.
struct MappedFrame {
  uint64_t stored = 0;
  uint64_t contentSize = 0;
  uint64_t plain = 0;
  bool placed = false;
};

// A chain of well-formed frames, each following the one before: map_[first, first + count).
struct Chain {
  size_t first = 0;
  size_t count = 0;
  bool reachesEnd = false;
};

}  // namespace

struct FramedBlockReader::Impl {
  ByteSpan memory;
  bool inMemory = false;
  PositionedReader read;
  uint64_t size = 0;
  uint64_t plainLength = 0;

  std::optional<ZstdReader> reader;
  uint64_t base = 0;       // stored offset at which `reader` began
  uint64_t basePlain = 0;  // its plain offset
  uint64_t pos = 0;        // plain offset of the next byte handed out
  bool ended = false;
  std::optional<Error> fatal;
  size_t gaps = 0;

  bool mapped = false;
  std::vector<MappedFrame> map;
  uint64_t verifiedFrameSize = 0;  // learnFrameSize
  uint64_t walkBudget = kMaxWalkedBlocks;
  Bytes window;
  uint64_t windowAt = 0;
  size_t windowLength = 0;

  void startAt(uint64_t stored, uint64_t plain) {
    if (inMemory) {
      reader.emplace(memory.subspan(size_t(stored)));
    } else {
      reader.emplace(ByteReader([this, at = stored](MutableByteSpan out) mutable -> Result<size_t> {
        const size_t n = size_t(std::min<uint64_t>(out.size(), size - at));
        if (auto s = read(at, out.first(n)); !s) return Forward(s);
        at += n;
        return n;
      }));
    }
    base = stored;
    basePlain = plain;
    pos = plain;
  }

  // Up to `n` bytes at `offset` (fewer at the end of the block).
  Result<ByteSpan> at(uint64_t offset, size_t n) {
    n = size_t(std::min<uint64_t>(n, size - offset));
    if (inMemory) return memory.subspan(size_t(offset), n);
    if (offset < windowAt || offset + n > windowAt + windowLength) {
      if (window.size() < kWindow) window.resize(kWindow);
      windowLength = size_t(std::min<uint64_t>(kWindow, size - offset));
      windowAt = offset;
      if (auto s = read(offset, MutableByteSpan(window.data(), windowLength)); !s) {
        windowLength = 0;
        return Forward(s);
      }
    }
    return ByteSpan(window.data() + (offset - windowAt), n);
  }

  // The well-formed frame at `offset`: its stored length and declared content size; nothing when none starts there
  // (or the walk's budget is spent).
  Result<std::optional<std::pair<uint64_t, uint64_t>>> frameAt(uint64_t offset) {
    using Found = std::optional<std::pair<uint64_t, uint64_t>>;
    auto head = at(offset, kMaxFrameHeader);
    if (!head) return Forward(head);
    if (head->size() < sizeof kMagic || !std::equal(kMagic, kMagic + 4, head->begin())) return Found();
    ZSTD_frameHeader fh;
    const size_t r = ZSTD_getFrameHeader(&fh, head->data(), head->size());
    if (ZSTD_isError(r) || r > 0 || fh.frameType != ZSTD_frame) return Found();
    if (fh.windowSize > kMaxDecoderWindow || fh.dictID != 0 || fh.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN)
      return Found();
    const uint64_t blockMax = std::min<uint64_t>(fh.blockSizeMax, kMaxBlockContent);
    uint64_t p = offset + fh.headerSize;
    uint64_t blocks = 0;
    for (bool last = false; !last; ++blocks) {
      if (walkBudget == 0) return Found();
      --walkBudget;
      auto bh = at(p, kBlockHeaderSize);
      if (!bh) return Forward(bh);
      if (bh->size() < kBlockHeaderSize) return Found();
      const uint32_t header = (*bh)[0] | ((*bh)[1] << 8) | (uint32_t((*bh)[2]) << 16);
      last = header & 1;
      const uint32_t type = (header >> 1) & 3;
      const uint64_t blockSize = header >> 3;
      if (type == 3 || blockSize > blockMax) return Found();
      const uint64_t stored = type == 1 ? 1 : blockSize;  // an RLE block stores one byte
      p += kBlockHeaderSize;
      if (size - p < stored) return Found();
      p += stored;
    }
    if (fh.checksumFlag) {
      if (size - p < kChecksumSize) return Found();
      p += kChecksumSize;
    }
    if (fh.frameContentSize > blocks * blockMax) return Found();
    return Found(std::pair(p - offset, uint64_t(fh.frameContentSize)));
  }

  // The first offset from `from` on at which the frame magic stands; `size` when there is none.
  Result<uint64_t> nextMagic(uint64_t from) {
    while (from + sizeof kMagic <= size) {
      auto w = at(from, kWindow);
      if (!w) return Forward(w);
      auto hit = std::search(w->begin(), w->end(), kMagic, kMagic + sizeof kMagic);
      if (hit != w->end()) return from + uint64_t(hit - w->begin());
      if (w->size() < kWindow) break;
      from += w->size() - (sizeof kMagic - 1);
    }
    return size;
  }

  // The next well-formed frame after `from` (exclusive); `size` when there is none.
  Result<uint64_t> nextFrame(uint64_t from) {
    for (uint64_t c = from + 1; c < size;) {
      auto m = nextMagic(c);
      if (!m) return Forward(m);
      if (*m >= size) break;
      auto f = frameAt(*m);
      if (!f) return Forward(f);
      if (*f) return *m;
      if (walkBudget == 0) break;
      c = *m + 1;
    }
    return size;
  }

  // The frame size as the block's first frame declares it, when that frame decoded (it lies before `failed`) and is
  // not the only one: its declared size was checked against what it produced.
  Status learnFrameSize(uint64_t failed) {
    if (failed == 0) return Ok();
    auto first = frameAt(0);
    if (!first) return Forward(first);
    if (*first && (*first)->first < size) verifiedFrameSize = (*first)->second;
    return Ok();
  }

  // Walks the frames from `failed` (the frame that failed, at plain offset `failedPlain`) to the end of the block.
  Status buildMap(uint64_t failed, uint64_t failedPlain) {
    mapped = true;
    std::vector<Chain> chains;
    for (uint64_t p = failed; p < size && map.size() < kMaxMappedFrames && walkBudget > 0;) {
      Chain chain{map.size(), 0, false};
      for (;;) {
        auto f = frameAt(p);
        if (!f) return Forward(f);
        if (!*f) break;
        map.push_back({p, (*f)->second, 0, false});
        ++chain.count;
        p += (*f)->first;
        if (p == size) chain.reachesEnd = true;
        if (chain.reachesEnd || map.size() >= kMaxMappedFrames) break;
      }
      chains.push_back(chain);
      if (chain.reachesEnd) break;
      auto next = nextFrame(chain.count > 0 ? map.back().stored : p);
      if (!next) return Forward(next);
      p = *next;
    }
    place(chains, failed, failedPlain);
    return Ok();
  }

  // The plain offsets that can be told (see the header).
  void place(const std::vector<Chain>& chains, uint64_t failed, uint64_t failedPlain) {
    uint64_t frameSize = verifiedFrameSize;
    if (frameSize == 0) {
      std::map<uint64_t, size_t> sizes;
      for (const MappedFrame& f : map) ++sizes[f.contentSize];
      size_t most = 1;
      for (const auto& [s, n] : sizes)
        if (n > most || (n == most && most > 1 && s > frameSize)) {
          frameSize = s;
          most = n;
        }
    }
    // Without a frame size (none decoded before the failure, none declared by two frames) nothing corroborates a
    // frame's declared size: only the block's last frame, which ends where the plain length does, is placed.
    auto regular = [&](const MappedFrame& f, bool lastOfBlock) {
      if (frameSize == 0) return lastOfBlock;
      return f.contentSize == frameSize || (lastOfBlock && f.contentSize < frameSize);
    };
    for (const Chain& chain : chains) {
      const size_t end = chain.first + chain.count;
      std::vector<std::optional<uint64_t>> front(chain.count), back(chain.count);
      // From the front only with a frame size that a frame which decoded declared: the failed frame's own declared
      // size is not verified, and frames damaged alike could make any size the most frequent one.
      if (verifiedFrameSize > 0 && chain.count > 0 && map[chain.first].stored == failed) {
        uint64_t plain = failedPlain;
        for (size_t i = chain.first; i < end; ++i) {
          front[i - chain.first] = plain;
          if (!regular(map[i], chain.reachesEnd && i + 1 == end) || map[i].contentSize > UINT64_MAX - plain) break;
          plain += map[i].contentSize;
        }
      }
      // The front's reckoning must end where the block's plain length does, and stay within it.
      if (plainLength > 0) {
        uint64_t reach = failedPlain;
        for (size_t i = chain.first; i < end && front[i - chain.first]; ++i) {
          const uint64_t at = *front[i - chain.first];
          reach = at + std::min(map[i].contentSize, UINT64_MAX - at);
          if (reach > plainLength) break;
        }
        const bool whole = chain.reachesEnd && front[chain.count - 1];
        if (reach > plainLength || (whole && reach != plainLength))
          for (auto& f : front) f.reset();
      }
      if (chain.reachesEnd && plainLength > 0) {
        uint64_t plain = plainLength;
        for (size_t i = end; i-- > chain.first;) {
          if (!regular(map[i], i + 1 == end) || map[i].contentSize > plain) break;
          plain -= map[i].contentSize;
          if (frameSize > 0 && plain % frameSize != 0) break;
          back[i - chain.first] = plain;
        }
      }
      // Where both reckonings reach a frame they must agree.
      for (size_t i = chain.first; i < end; ++i) {
        const auto& f = front[i - chain.first];
        const auto& b = back[i - chain.first];
        std::optional<uint64_t> at = f && b ? (*f == *b ? f : std::nullopt) : b ? b : f;
        if (at) {
          map[i].plain = *at;
          map[i].placed = true;
        }
      }
    }
  }

  Result<PlainPiece> readPiece(MutableByteSpan out) {
    if (fatal) return Fail(*fatal);
    if (ended || !reader) return PlainPiece{};
    auto n = reader->Read(out);
    if (n) {
      pos += *n;
      if (*n == 0) ended = true;
      return PlainPiece{*n, std::nullopt};
    }
    if (n.error().kind() != ErrorKind::Corrupt) {
      fatal = n.error();
      return Forward(n);
    }
    const ZstdReader::FramePosition start = reader->FrameStart();
    const uint64_t failed = base + start.input;
    BlockGap gap{basePlain + start.output, pos, BlockGap::kLostToEnd, n.error()};
    reader.reset();
    if (++gaps < kMaxGaps) {
      if (!mapped) {
        Status s = learnFrameSize(failed);
        if (s) s = buildMap(failed, gap.unchecked);
        if (!s) {
          fatal = s.error();
          return Forward(s);
        }
      }
      // The map is in stored order.
      auto after = std::upper_bound(map.begin(), map.end(), failed,
                                    [](uint64_t at, const MappedFrame& f) { return at < f.stored; });
      auto next = std::find_if(after, map.end(), [&](const MappedFrame& f) { return f.placed && f.plain >= gap.from; });
      if (next != map.end()) {
        gap.to = next->plain;
        startAt(next->stored, next->plain);
      }
    }
    if (!reader) ended = true;
    return PlainPiece{0, std::move(gap)};
  }
};

FramedBlockReader::FramedBlockReader(ByteSpan stored, uint64_t plainLength) : impl_(std::make_unique<Impl>()) {
  impl_->memory = stored;
  impl_->inMemory = true;
  impl_->size = stored.size();
  impl_->plainLength = plainLength;
  impl_->startAt(0, 0);
}

FramedBlockReader::FramedBlockReader(PositionedReader read, uint64_t size, uint64_t plainLength)
    : impl_(std::make_unique<Impl>()) {
  impl_->read = std::move(read);
  impl_->size = size;
  impl_->plainLength = plainLength;
  impl_->startAt(0, 0);
}

FramedBlockReader::FramedBlockReader(FramedBlockReader&&) noexcept = default;
FramedBlockReader& FramedBlockReader::operator=(FramedBlockReader&&) noexcept = default;
FramedBlockReader::~FramedBlockReader() = default;

Result<PlainPiece> FramedBlockReader::Read(MutableByteSpan out) {
  return GuardAllocation([&] { return impl_->readPiece(out); });
}

uint64_t FramedBlockReader::Position() const { return impl_->pos; }

}  // namespace qarc
