#include "protect/fec_file.h"

#include <algorithm>

namespace qarc {

Status ReadZeroPadded(const fs::File& file, uint64_t offset, MutableByteSpan out) {
  size_t have = 0;
  // A read never reaches past the largest file offset: what lies beyond it is past any file's end.
  if (offset <= uint64_t(INT64_MAX)) {
    const size_t asked = size_t(std::min<uint64_t>(out.size(), uint64_t(INT64_MAX) - offset));
    auto n = file.ReadAt(offset, out.first(asked));
    if (!n) return Forward(n);
    have = *n;
  }
  std::fill(out.begin() + ptrdiff_t(have), out.end(), uint8_t(0));
  return Ok();
}

FECStreams FileFECStreams(fs::File& file, uint64_t dataAt, uint64_t parityAt, bool correct) {
  FECStreams streams;
  streams.readData = [&file, dataAt](uint64_t at, MutableByteSpan out) { return file.ReadExactAt(dataAt + at, out); };
  streams.readParity = [&file, parityAt](uint64_t at, MutableByteSpan out) {
    return ReadZeroPadded(file, parityAt + at, out);
  };
  if (correct) {
    streams.writeData = [&file, dataAt](uint64_t at, ByteSpan in) { return file.WriteAt(dataAt + at, in); };
    streams.writeParity = [&file, parityAt](uint64_t at, ByteSpan in) { return file.WriteAt(parityAt + at, in); };
  }
  return streams;
}

}  // namespace qarc
