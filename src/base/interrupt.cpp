#include "base/interrupt.h"

#include <limits.h>
#ifdef _WIN32
#include <windows.h>

#include <shared_mutex>
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstring>

namespace qarc {
namespace {

// Slot states. A slot is claimed (kFilling) while its path is copied in and read by the handler only when kArmed.
constexpr int kFree = 0;
constexpr int kFilling = 1;
constexpr int kArmed = 2;

constexpr int kSlots = 2048;
#ifdef _WIN32
constexpr size_t kMaxPath = 4096;  // long paths ("\\?\" prefixed) reach 32,767 UTF-16 units; most are short
#else
constexpr size_t kMaxPath = PATH_MAX;
#endif

struct Slot {
  std::atomic<int> state{kFree};
  char path[kMaxPath];
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads slot states");

// Zero-initialised static storage (constinit: no constructor runs at start-up), so its pages are committed only when
// a slot is first used. A dynamic initialiser would touch every slot's page, 8 MiB, in every run of the program.
constinit Slot slots[kSlots]{};

std::atomic<void (*)()> cleanupOnInterrupt{nullptr};
std::atomic<void (*)()> eraseLineOnInterrupt{nullptr};

#ifdef _WIN32
// Windows has no signals: Ctrl+C, Ctrl+Break and the closing of the console reach a handler that the system runs on
// a thread of its own. Creations of unfinished files hold a shared lock; the handler takes it exclusively, so it
// never runs between a creation and its registration. Files are opened with FILE_SHARE_DELETE, so removing one that
// is still open succeeds (it goes when the process ends, a moment later).
std::shared_mutex& creations() {
  static std::shared_mutex m;
  return m;
}

void removeSlotPath(const char* path) {
  wchar_t wide[kMaxPath];
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, int(kMaxPath));
  if (n <= 0) return;
  ::SetFileAttributesW(wide, FILE_ATTRIBUTE_NORMAL);
  ::DeleteFileW(wide);
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  const int sig = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 2 : 15;  // as SIGINT and SIGTERM
  creations().lock();
  if (auto erase = eraseLineOnInterrupt.load()) erase();
  if (auto cleanup = cleanupOnInterrupt.load()) cleanup();
  for (Slot& s : slots)
    if (s.state.load(std::memory_order_acquire) == kArmed) removeSlotPath(s.path);
  ::ExitProcess(UINT(128 + sig));
  return TRUE;
}

}  // namespace

void RemoveRegisteredFilesOnInterrupt() { ::SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

InterruptsHeld::InterruptsHeld() { creations().lock_shared(); }

InterruptsHeld::~InterruptsHeld() { creations().unlock_shared(); }

void LeaveInterruptsToOtherThreads() {}

void SetInterruptCleanup(void (*cleanup)()) { cleanupOnInterrupt.store(cleanup); }

void SetInterruptLineEraser(void (*erase)()) { eraseLineOnInterrupt.store(erase); }

void IgnoreBrokenPipe() {}  // a write to a closed pipe fails there without ending the process

#else
extern "C" void onInterrupt(int sig) {
  if (auto erase = eraseLineOnInterrupt.load()) erase();
  if (auto cleanup = cleanupOnInterrupt.load()) cleanup();
  for (Slot& s : slots)
    if (s.state.load(std::memory_order_acquire) == kArmed) ::unlink(s.path);
  ::_exit(128 + sig);
}

}  // namespace

void RemoveRegisteredFilesOnInterrupt() {
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&sa.sa_mask, sig);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

namespace {

sigset_t interruptSignals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&set, sig);
  return set;
}

}  // namespace

static_assert(sizeof(sigset_t) <= 128, "InterruptsHeld keeps a sigset_t");

InterruptsHeld::InterruptsHeld() {
  const sigset_t set = interruptSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t*>(saved_));
}

InterruptsHeld::~InterruptsHeld() { ::pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_), nullptr); }

void LeaveInterruptsToOtherThreads() {
  const sigset_t set = interruptSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void SetInterruptCleanup(void (*cleanup)()) { cleanupOnInterrupt.store(cleanup); }

void SetInterruptLineEraser(void (*erase)()) { eraseLineOnInterrupt.store(erase); }

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

#endif

RemovalOnInterrupt::RemovalOnInterrupt(const std::string& path) {
  if (path.empty() || path.size() >= kMaxPath) return;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    slots[i].state.store(kArmed, std::memory_order_release);
    slot_ = i;
    AfterRegisteringForRemoval(path);
    return;
  }
}

RemovalOnInterrupt& RemovalOnInterrupt::operator=(RemovalOnInterrupt&& o) noexcept {
  if (this != &o) {
    Release();
    slot_ = o.slot_;
    o.slot_ = -1;
  }
  return *this;
}

void RemovalOnInterrupt::Release() {
  if (slot_ < 0) return;
  slots[slot_].state.store(kFree, std::memory_order_release);
  slot_ = -1;
}

int RegisteredForRemovalCount() {
  int n = 0;
  for (const Slot& s : slots) n += s.state.load(std::memory_order_acquire) == kArmed;
  return n;
}

}  // namespace qarc
