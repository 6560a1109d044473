// What makes one run differ from another, and what tests bend: the clock, the random source, the spill threshold,
// the worker count of parallel frames, the frame size of a global block, the parity kernel, and the pauses and faults put into extraction's
// destination. The program runs with ProgramEnvironment() (the system's clock and random source, the defaults);
// tests build their own and hand it to the operations, which pass it down to where each value is used. Nothing
// here is global state, so runs with different environments may go on side by side.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/random.h"

namespace qarc {

// How much stored data a run keeps in memory before it moves to a scratch file beside its output. Users have no
// setting for it; tests lower it to take the file paths with small data.
constexpr uint64_t kDefaultSpillThreshold = uint64_t(64) << 20;

// Which coder computes parity and syndromes: the fastest the processor has (GFNI where present, else ISA-L), or
// ISA-L always. Both give the same bytes; tests run both.
enum class ParityKernel { Fastest, Isal };

// What tests do to extraction's destination.
struct DestinationSeams {
  // Called with a file's destination path between the walk to its directory and its creation (tests change the
  // destination there).
  std::function<void(const std::string& destPath)> beforeWrite;
  // Setting any file's modification time fails with this, as on a file system that keeps no times.
  std::optional<Error> timeFailure;
};

struct Environment {
  Clock clock;          // header timestamps
  RandomSource random;  // salts, nonces, UUIDs
  uint64_t spillThreshold = kDefaultSpillThreshold;
  // The worker threads of a parallel frame (protect/zstd_profile.h); 0: the online processors, at most 16. Frames
  // do not depend on it.
  int frameWorkers = 0;
  // The plain bytes of each frame of a single container's globally compressed block; 0: the profile's size for the
  // level (protect/zstd_profile.h). Tests make it small to cut small data into frames.
  uint64_t globalFrameSize = 0;
  ParityKernel parityKernel = ParityKernel::Fastest;
  DestinationSeams destination;
};

// The program's: the system's clock and random source, every default.
const Environment& ProgramEnvironment();

}  // namespace qarc
