// The whole-buffer decoder, the streaming decoder and the pull reader agree on any bytes: all give the same output,
// or all fail with the same error text. The stream reads its input in small pieces of changing odd sizes, so that
// frame headers, block headers, block contents and checksums are cut at every kind of boundary; the pull reader
// asks for output in such pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "base/byte_stream.h"
#include "protect/zstd_decoder.h"

namespace {

constexpr size_t kPieces[] = {1, 3, 5, 7, 13, 31, 127, 509, 4093};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qarc::ByteSpan input(data, size);
  const qarc::Result<qarc::Bytes> whole = qarc::ZstdDecompress(input);

  // The piece sizes cycle from a start that the input chooses, so the same frame is cut differently by its mutants.
  const qarc::ByteReader memory = qarc::MemoryReader(input);
  size_t turn = size == 0 ? 0 : data[size - 1];
  qarc::ByteReader read = [&](qarc::MutableByteSpan out) -> qarc::Result<size_t> {
    const size_t piece = kPieces[turn++ % std::size(kPieces)];
    return memory(out.first(std::min(piece, out.size())));
  };
  qarc::Bytes streamed;
  const qarc::Status status = qarc::ZstdDecompressStream(read, [&](qarc::ByteSpan b) -> qarc::Status {
    streamed.insert(streamed.end(), b.begin(), b.end());
    return qarc::Ok();
  });

  // The pull reader over the input in memory, asked for odd amounts of output.
  qarc::ZstdReader reader(input);
  qarc::Bytes pulled, piece(4093);
  qarc::Status pullStatus;
  for (size_t turn2 = turn;;) {
    auto n = reader.Read(qarc::MutableByteSpan(piece.data(), kPieces[turn2++ % std::size(kPieces)]));
    if (!n) {
      pullStatus = qarc::Fail(n.error());
      break;
    }
    if (*n == 0) break;
    pulled.insert(pulled.end(), piece.begin(), piece.begin() + long(*n));
  }
  if (status.has_value() != pullStatus.has_value()) __builtin_trap();
  if (status ? pulled != streamed : status.error().message() != pullStatus.error().message()) __builtin_trap();

  if (whole.has_value() != status.has_value()) __builtin_trap();
  if (whole) {
    if (*whole != streamed) __builtin_trap();
  } else if (whole.error().message() != status.error().message()) {
    __builtin_trap();
  }
  return 0;
}
