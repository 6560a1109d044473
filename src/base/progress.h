// Bytes of work done against a total known up front. Operations report into it; how (and whether) it is shown is
// the command line's choice. Reports never fail and never write to an operation's output stream; Advance may be
// called from several threads at once (the workers that check or read files).
#pragma once

#include <cstdint>

namespace qarc {

class ProgressMeter {
 public:
  virtual ~ProgressMeter() = default;
  // The work ahead; may be called again when the total becomes known more exactly.
  virtual void Begin(uint64_t totalBytes) = 0;
  virtual void Advance(uint64_t bytes) = 0;
  // The work is over (done or failed): the display, if any, goes.
  virtual void End() = 0;
};

}  // namespace qarc
