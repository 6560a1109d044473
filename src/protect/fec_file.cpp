/*
 * Connects the decoder's stream callbacks to positioned reads and writes on one file, and looks
 * for zero runs in stored data to offer as erasures. The stream lambdas hold a reference to the
 * file, so it must outlive the returned streams. The zero search passes an unfinished run from
 * piece to piece by its start position and records it once its end is known.
 */
#include "protect/fec_file.h"

#include <algorithm>
#include <optional>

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
  // A short read becomes zeros instead of an error, so the decoder meets cut-off parity as wrong
  // symbols it may still correct.
  std::fill(out.begin() + ptrdiff_t(have), out.end(), uint8_t(0));
  return Ok();
}

FECStreams FileFECStreams(fs::File& file, uint64_t dataAt, uint64_t parityAt, bool correct) {
  FECStreams streams;
  streams.readData = [&file, dataAt](uint64_t at, MutableByteSpan out) { return file.ReadExactAt(dataAt + at, out); };
  streams.readParity = [&file, parityAt](uint64_t at, MutableByteSpan out) {
    return ReadZeroPadded(file, parityAt + at, out);
  };
  // DecodeFEC applies corrections only when both writers are set, so leaving them empty makes the
  // pass check-only.
  if (correct) {
    streams.writeData = [&file, dataAt](uint64_t at, ByteSpan in) { return file.WriteAt(dataAt + at, in); };
    streams.writeParity = [&file, parityAt](uint64_t at, ByteSpan in) { return file.WriteAt(parityAt + at, in); };
  }
  return streams;
}

namespace {

// Scans `data` (at `base`) for zero runs, `run` carrying a run that began in an earlier piece (its start, or none).
void scanZeros(ByteSpan data, uint64_t base, std::optional<uint64_t>& run, std::vector<DataRange>& out) {
  for (size_t i = 0; i < data.size();) {
    if (!run) {
      const auto zero = std::find(data.begin() + ptrdiff_t(i), data.end(), uint8_t(0));
      if (zero == data.end()) return;
      i = size_t(zero - data.begin());
      run = base + i;
    }
    const auto end = std::find_if(data.begin() + ptrdiff_t(i), data.end(), [](uint8_t b) { return b != 0; });
    i = size_t(end - data.begin());
    if (end == data.end()) return;  // the run may go on in the next piece
    // A run starting 200 bytes before a piece's end and going 312 bytes into the next measures 512
    // here and is kept.
    if (base + i - *run >= kZeroRunErasure && out.size() < kMostZeroRuns) out.push_back({*run, base + i});
    run.reset();
  }
}

void finishRun(std::optional<uint64_t>& run, uint64_t end, std::vector<DataRange>& out) {
  if (run && end - *run >= kZeroRunErasure && out.size() < kMostZeroRuns) out.push_back({*run, end});
  run.reset();
}

}  // namespace

void AddZeroRuns(ByteSpan data, uint64_t base, std::vector<DataRange>& out) {
  std::optional<uint64_t> run;
  scanZeros(data, base, run, out);
  finishRun(run, base + data.size(), out);
}

Status AddZeroRunsInFile(const fs::File& file, uint64_t offset, uint64_t length, std::vector<DataRange>& out) {
  Bytes piece(size_t(std::min<uint64_t>(length, uint64_t(1) << 20)));
  std::optional<uint64_t> run;
  for (uint64_t at = 0; at < length;) {
    const size_t n = size_t(std::min<uint64_t>(piece.size(), length - at));
    if (auto s = file.ReadExactAt(offset + at, MutableByteSpan(piece.data(), n)); !s) return s;
    // The base is `at` without `offset`, so ranges count from the start of the data, as the
    // decoder's erasures do.
    scanZeros(ByteSpan(piece.data(), n), at, run, out);
    at += n;
  }
  finishRun(run, length, out);
  return Ok();
}

}  // namespace qarc
