// A block of frames, damaged as the input says, read on past the damage: the reader never fails on damage, its
// gaps follow one another, and every plain byte it hands out outside the failed frames is the original.
//
// Input: byte 0 picks the frame size (64 to 4096 bytes), byte 1 whether the plain length is known, bytes 2..9 are
// read as four damage positions (16 bits each, modulo the stored size) whose bytes are inverted; the rest is the
// plain data.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "protect/zstd_frames.h"
#include "protect/zstd_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qarc;
  if (size < 10) return 0;
  const size_t frame = 64 * (1 + data[0] % 64);
  const bool lengthKnown = data[1] & 1;
  const ByteSpan plain(data + 10, size - 10);
  ZstdEncoder encoder(1);
  Bytes stored;
  for (size_t at = 0; at < plain.size(); at += frame)
    encoder.CompressAppend(plain.subspan(at, std::min(frame, plain.size() - at)), stored);
  if (stored.empty()) return 0;
  for (int i = 0; i < 4; ++i) stored[(data[2 + 2 * i] | (data[3 + 2 * i] << 8)) % stored.size()] ^= 0xFF;

  FramedBlockReader reader(stored, lengthKnown ? plain.size() : 0);
  // A damaged frame may hand out more than the block held before its fault.
  Bytes got(plain.size() + (64 << 10));
  std::vector<BlockGap> gaps;
  for (;;) {
    const uint64_t at = reader.Position();
    if (at >= got.size()) break;
    auto piece = reader.Read(MutableByteSpan(got).subspan(size_t(at)));
    if (!piece) std::abort();  // nothing but damage here
    if (piece->gap) {
      if (piece->gap->from != at || piece->gap->unchecked > piece->gap->from) std::abort();
      if (piece->gap->to < piece->gap->from) std::abort();
      gaps.push_back(*piece->gap);
      if (piece->gap->to == BlockGap::kLostToEnd) break;
      continue;
    }
    if (piece->bytes == 0) break;
  }
  // Frames that decoded hold the original bytes at their place (a damaged frame passes its 32-bit checksum once in
  // 2^32 runs, which the target accepts as a false alarm). Plain bytes that hold the frame magic can be taken for
  // frames of their own (a file restored from them fails its CRC-32), so only other plain data is compared.
  const uint8_t magic[4] = {0x28, 0xB5, 0x2F, 0xFD};
  if (std::search(plain.begin(), plain.end(), magic, magic + 4) != plain.end()) return 0;
  uint64_t from = 0;
  auto same = [&](uint64_t begin, uint64_t end) {
    if (end > plain.size() && begin < end) std::abort();  // bytes beyond the block's from a frame that decoded
    if (begin < end && !std::equal(got.begin() + ptrdiff_t(begin), got.begin() + ptrdiff_t(end),
                                   plain.begin() + ptrdiff_t(begin)))
      std::abort();
  };
  for (const BlockGap& g : gaps) {
    same(from, g.unchecked);
    if (g.to == BlockGap::kLostToEnd) return 0;
    from = g.to;
  }
  same(from, reader.Position());
  return 0;
}
