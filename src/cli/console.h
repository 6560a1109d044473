// The program's two output streams over file descriptors, and the progress line.
//
// Standard output is written line by line when it is a terminal (each flush writes), and otherwise in blocks of
// 64 KiB, whatever the operations flush: a 20,000-file run makes a few system calls, not one per line. Standard
// error is written at once, and before anything goes to it, standard output is written out, so the two keep their
// order in a shared log. The progress line lives on standard error: it is cleared before any other line reaches
// the terminal and drawn again on the next report. A closed output drops its bytes; nothing fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "base/progress.h"

namespace qarc {

// What the progress line shows, from what it knows: "  48.0 MiB / 120.0 MiB   40%   24.0 MiB/s   0:03 left".
// Before a rate can be told (under half a second) the rate and time left are left out.
std::string ProgressText(uint64_t done, uint64_t total, int64_t elapsedMs);

// A ProgressMeter drawn on a terminal through `write`: redrawn at most every 200 ms of `clockMs`, always at Begin
// and after Clear. `write` gets the bytes to send to the terminal ("\r" + text + erase to the end of the line).
// Reports may come from several threads at once. While the line is shown on `interruptFd` (when not -1), an
// interruption erases it before the process ends.
class ProgressLine : public ProgressMeter {
 public:
  ProgressLine(std::function<void(std::string_view)> write, std::function<int64_t()> clockMs, int interruptFd = -1);

  void Begin(uint64_t totalBytes) override;
  void Advance(uint64_t bytes) override;
  void End() override;

  // Erases the line if it is shown (before another line is printed); the next report draws it again.
  void Clear();

 private:
  void draw(bool force);
  void clear();

  std::mutex mutex_;
  std::function<void(std::string_view)> write_;
  std::function<int64_t()> clockMs_;
  bool active_ = false;
  bool shown_ = false;
  uint64_t done_ = 0;
  uint64_t total_ = 0;
  int64_t startMs_ = 0;
  int64_t lastDrawMs_ = 0;
  int interruptFd_ = -1;
};

class Console {
 public:
  struct Setup {
    int outFd = 1;
    int errFd = 2;
    bool outIsTerminal = false;
    bool errIsTerminal = false;
    std::function<int64_t()> clockMs;  // empty: the monotonic clock
  };
  explicit Console(const Setup& setup);
  ~Console();  // writes out what standard output still holds
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  std::ostream& Out();
  std::ostream& Err();
  // The progress line on standard error; shown only when someone reports to it.
  ProgressLine& Progress();
  bool ErrIsTerminal() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarc
