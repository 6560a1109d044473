/*
 * Joins two stream buffers and a redrawn progress line so that their bytes reach the descriptors
 * in a sensible order. Console::Impl wires them through callbacks: a write to standard error first
 * drains standard output and then clears the line, and a drain to a terminal clears the line too.
 * The progress line sends its own bytes directly to the descriptor, outside both buffers. Its
 * state is guarded by a mutex, while the interrupt eraser reads only a separate atomic descriptor.
 */
#include "cli/console.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <streambuf>
#include <vector>

#include "base/interrupt.h"
#include "base/terminal.h"

namespace qarc {
namespace {

constexpr int64_t kRedrawMs = 200;
constexpr int64_t kRateAfterMs = 500;
constexpr size_t kOutBlock = 64 << 10;
const char* const kEraseLine = "\r\033[K";

int64_t monotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The unit is chosen before rounding: 1536 gives "1.5 KiB", but 1048575 stays in KiB and prints
// "1024.0 KiB". Beyond TiB the number just grows.
std::string bytesText(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  char buf[32];
  if (u == 0) std::snprintf(buf, sizeof buf, "%.0f %s", bytes, units[u]);
  else std::snprintf(buf, sizeof buf, "%.1f %s", bytes, units[u]);
  return buf;
}

// 65 gives "1:05" and 3725 gives "1:02:05"; hours appear only from 3600 seconds on.
std::string durationText(int64_t seconds) {
  char buf[32];
  if (seconds >= 3600)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", (long long)(seconds / 3600), (long long)(seconds / 60 % 60),
                  (long long)(seconds % 60));
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld", (long long)(seconds / 60), (long long)(seconds % 60));
  return buf;
}

// Standard output: a block buffer written when full, and at each flush only on a terminal.
class OutBuf : public std::streambuf {
 public:
  OutBuf(int fd, bool lineByLine, std::function<void()> beforeWrite)
      : fd_(fd), lineByLine_(lineByLine), beforeWrite_(std::move(beforeWrite)), buf_(kOutBlock) {
    setp(buf_.data(), buf_.data() + buf_.size());
  }
  // Writes out everything held.
  void Drain() {
    if (pptr() == pbase()) return;
    if (beforeWrite_) beforeWrite_();
    WriteStandardStream(fd_, std::string_view(pbase(), size_t(pptr() - pbase())));
    setp(buf_.data(), buf_.data() + buf_.size());
  }

 protected:
  // Called when the block is full; draining resets the put pointers, which makes room for `c`.
  int_type overflow(int_type c) override {
    Drain();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  // Reports success without writing when not on a terminal; the bytes then wait for a full block,
  // a write to standard error or the Console's destructor.
  int sync() override {
    if (lineByLine_) Drain();
    return 0;
  }

 private:
  int fd_;
  bool lineByLine_;
  std::function<void()> beforeWrite_;
  std::vector<char> buf_;
};

// Standard error: written at once, after standard output's held bytes and with the progress line cleared.
class ErrBuf : public std::streambuf {
 public:
  ErrBuf(int fd, std::function<void()> beforeWrite) : fd_(fd), beforeWrite_(std::move(beforeWrite)) {}

 protected:
  // No put area is ever set, so single characters arrive through overflow and nothing is held
  // back. Returning `n` whatever happened keeps the stream from going bad.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (beforeWrite_) beforeWrite_();
    WriteStandardStream(fd_, std::string_view(s, size_t(n)));
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      const char ch = traits_type::to_char_type(c);
      xsputn(&ch, 1);
    }
    return traits_type::not_eof(c);
  }

 private:
  int fd_;
  std::function<void()> beforeWrite_;
};

}  // namespace

std::string ProgressText(uint64_t done, uint64_t total, int64_t elapsedMs) {
  std::string text = "  " + bytesText(double(done)) + " / " + bytesText(double(total));
  char buf[64];
  // An empty total counts as complete, which also avoids dividing by zero; the cap covers `done`
  // running past `total`.
  const uint64_t percent = total == 0 ? 100 : std::min<uint64_t>(100, done * 100 / total);
  std::snprintf(buf, sizeof buf, "  %3llu%%", (unsigned long long)percent);
  text += buf;
  if (elapsedMs >= kRateAfterMs && done > 0) {
    // Average since the start, not the current speed: 10 of 40 MiB after 4000 ms is 2.5 MiB/s, so
    // the remaining 30 MiB show as "0:12 left".
    const double rate = double(done) * 1000.0 / double(elapsedMs);
    text += "  " + bytesText(rate) + "/s";
    if (total > done) text += "  " + durationText(int64_t(double(total - done) / rate + 0.5)) + " left";
  }
  return text;
}

namespace {

// The descriptor the progress line is shown on, for the interrupt handler; -1 while none is shown.
std::atomic<int> lineShownOn{-1};

void eraseShownLine() {
  if (const int fd = lineShownOn.load(); fd >= 0) WriteStandardStream(fd, kEraseLine);
}

}  // namespace

ProgressLine::ProgressLine(std::function<void(std::string_view)> write, std::function<int64_t()> clockMs,
                           int interruptFd)
    : write_(std::move(write)), clockMs_(std::move(clockMs)), interruptFd_(interruptFd) {
  if (interruptFd_ >= 0) SetInterruptLineEraser(eraseShownLine);
}

// A Begin while already active only replaces the total; the count and start time carry on until
// End.
void ProgressLine::Begin(uint64_t totalBytes) {
  std::lock_guard lock(mutex_);
  if (!active_) {
    active_ = true;
    done_ = 0;
    startMs_ = clockMs_();
  }
  total_ = totalBytes;
  draw(true);
}

void ProgressLine::Advance(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (!active_) return;
  done_ += bytes;
  draw(false);
}

void ProgressLine::End() {
  std::lock_guard lock(mutex_);
  clear();
  active_ = false;
}

void ProgressLine::Clear() {
  std::lock_guard lock(mutex_);
  clear();
}

// Expects mutex_ to be held, as draw does; the mutex is not recursive, so code inside the lock
// must call this and not Clear. Returning early when nothing is shown keeps escape bytes out of a
// redirected error log.
void ProgressLine::clear() {
  if (!shown_) return;
  shown_ = false;
  if (interruptFd_ >= 0) lineShownOn.store(-1);
  write_(kEraseLine);
}

void ProgressLine::draw(bool force) {
  const int64_t now = clockMs_();
  // After a draw at 1000 ms, a report at 1199 is counted but not drawn, and one at 1200 is. A
  // cleared line is redrawn without waiting.
  if (!force && shown_ && now - lastDrawMs_ < kRedrawMs) return;
  lastDrawMs_ = now;
  shown_ = true;
  write_(std::string(kEraseLine) + ProgressText(done_, total_, now - startMs_));
  if (interruptFd_ >= 0) lineShownOn.store(interruptFd_);
}

struct Console::Impl {
  Setup setup;
  ProgressLine progress;
  OutBuf outBuf;
  ErrBuf errBuf;
  std::ostream out;
  std::ostream err;

  // Members are built in declaration order, so the buffers exist before the streams that point at
  // them. The progress callback must not write through `err`: ErrBuf would call Clear while draw
  // holds the mutex, and deadlock.
  explicit Impl(const Setup& s)
      : setup(s),
        progress([fd = s.errFd](std::string_view b) { WriteStandardStream(fd, b); },
                 s.clockMs ? s.clockMs : monotonicMs, s.errFd),
        outBuf(s.outFd, s.outIsTerminal,
               [this] {
                 if (setup.outIsTerminal) progress.Clear();
               }),
        errBuf(s.errFd,
               [this] {
                 outBuf.Drain();
                 // Still needed after Drain, which leaves the line alone when nothing was held or
                 // standard output is not a terminal.
                 progress.Clear();
               }),
        out(&outBuf),
        err(&errBuf) {}
};

Console::Console(const Setup& setup) : impl_(std::make_unique<Impl>(setup)) {}

// OutBuf does not write on destruction, so the last partial block must be drained here.
Console::~Console() {
  impl_->progress.End();
  impl_->outBuf.Drain();
}

std::ostream& Console::Out() { return impl_->out; }
std::ostream& Console::Err() { return impl_->err; }
ProgressLine& Console::Progress() { return impl_->progress; }
bool Console::ErrIsTerminal() const { return impl_->setup.errIsTerminal; }

}  // namespace qarc
