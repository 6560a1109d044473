// What an interrupted run leaves behind: nothing. Files that are not finished yet (temporary files, files being
// written in place) are registered here while they stand, and SIGINT, SIGTERM and SIGHUP remove every registered
// path before the process exits with 128 + the signal number. A closed standard output is no reason to stop:
// SIGPIPE is ignored, so writes to it fail (and their lines are dropped) while the work goes on.
#pragma once

#include <string>

namespace qarc {

// Installs the handler for SIGINT, SIGTERM and SIGHUP. Called once at the start of the program.
void RemoveRegisteredFilesOnInterrupt();

// A function the handler runs before it removes the registered files (async-signal-safe; nullptr: none), such as
// giving a terminal its echo back.
void SetInterruptCleanup(void (*cleanup)());

// A second such function, for the line a terminal shows while the work goes on (the progress line): erased
// before the process ends. Async-signal-safe; nullptr: none.
void SetInterruptLineEraser(void (*erase)());

// Lets writes to a closed pipe fail with an error instead of ending the process.
void IgnoreBrokenPipe();

// A path removed if the process is interrupted while this is alive (and armed). Registration copies the path into
// a fixed table that the signal handler reads without locks or allocation; when the table is full, or the path is
// longer than it holds, the path is simply not registered.
class RemovalOnInterrupt {
 public:
  RemovalOnInterrupt() = default;
  explicit RemovalOnInterrupt(const std::string& path);
  RemovalOnInterrupt(RemovalOnInterrupt&& o) noexcept : slot_(o.slot_) { o.slot_ = -1; }
  RemovalOnInterrupt& operator=(RemovalOnInterrupt&& o) noexcept;
  RemovalOnInterrupt(const RemovalOnInterrupt&) = delete;
  RemovalOnInterrupt& operator=(const RemovalOnInterrupt&) = delete;
  ~RemovalOnInterrupt() { Release(); }

  // The path is no longer removed on interruption (it was renamed, removed or finished).
  void Release();
  bool registered() const { return slot_ >= 0; }

 private:
  int slot_ = -1;
};

// SIGINT, SIGTERM and SIGHUP wait while this lives (on the calling thread): a file created and registered within it
// is never left behind by a signal that came between the two. A signal that came meanwhile is handled at the end.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  unsigned char saved_[128];  // the thread's previous signal mask (a sigset_t)
};

// Worker threads call this first: the process's interrupts are then handled by a thread that holds them while it
// creates files (InterruptsHeld), never by a worker in the middle of that.
void LeaveInterruptsToOtherThreads();

// Called on the registering thread once a path is registered (armed). The program's own definition does nothing
// (interrupt_seam.cpp); the test suite links a build of the program with a definition of its own in place of that
// one, which stops there until a signal arrives, so that a test interrupts a run inside that window whatever the
// machine's load.
void AfterRegisteringForRemoval(const std::string& path);

// Paths registered now; for tests.
int RegisteredForRemovalCount();

}  // namespace qarc
