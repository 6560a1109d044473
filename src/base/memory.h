// Memory: the allocator setting and hints for large buffers, and allocation failures as error values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace qarc {

// Buffers of 4 MiB and more are mapped on their own and given back when freed. Left to itself, glibc raises its
// mmap threshold to the size of every large buffer freed, after which buffers of tens of megabytes come from
// per-thread heaps that keep their memory: resident memory then drifts far above what is in use at any time.
// Called once at the start of the program; a no-op where the allocator has no such setting.
void MapLargeBuffersOnTheirOwn();

// Hands the heap's free pages back to the system (glibc keeps them otherwise): after a phase that freed many small
// allocations, such as a walk's list of a million paths, so they don't count towards the next phase's peak.
void ReturnFreeMemory();

// Hands the whole pages inside [data, data + size) back to the operating system: memory a decoder has read past
// and will not read again stops counting while the rest of the buffer is still in use. The range then reads as
// zeros. A no-op where unsupported.
void ReleasePages(void* data, size_t size);

// Reserves room for `count` elements at once. Large buffers get no huge-page hint (madvise(MADV_HUGEPAGE)): where
// memory given back to the system is taken back by a hypervisor, huge pages touched afresh cost five times what
// small ones do (`qarc list` of a million records 0.90 -> 1.13 s with it, `create -gc` of 288 MiB of text 0.62 ->
// 0.74 s), and on the same machine they gained nothing even with memory reused at once.
template <typename T>
void ReserveLargeBuffer(std::vector<T>& buffer, size_t count) {
  buffer.reserve(count);
}

inline void ReserveLarge(std::vector<uint8_t>& buffer, size_t n) {
  if (n > buffer.capacity()) ReserveLargeBuffer(buffer, n);
}

// Out of memory, the one policy. An allocation that fails becomes an error value of kind TooLarge, which travels up
// like any other error until a caller reports it; nothing aborts and no other code catches std::bad_alloc (but
// Worker::Start, for which a thread that can't be had for want of memory is a share done on the calling thread).
// - Where the size comes from input (a declared length, a file's size), TryResize asks first: its failure is the
//   error, with the text the caller names ("read PATH: file too large to hold in memory").
// - Calls with an error path that meet a failed allocation of a library (libzstd's decoder, OpenSSL's cipher
//   context) return OutOfMemory(text) themselves.
// - Inside an operation, std::bad_alloc is how the standard containers report it, and so do the few calls that
//   have no error path (a constructor, the whole-buffer Zstandard encoder, the key derivation): they throw
//   std::bad_alloc when their library can't allocate. GuardAllocation turns it into OutOfMemory(text) at the
//   boundary of the operation that can name it (a file, the index, a whole command: dispatch guards every
//   command, so "out of memory" reaches the command's error line at the latest). Threads guard their own work.
inline Error OutOfMemory(std::string text = "out of memory") { return Error(ErrorKind::TooLarge, std::move(text)); }

// Runs `f` (returning a Result or a Status) with allocation failures inside it turned into OutOfMemory(text):
// std::bad_alloc, and std::length_error for a size no container can hold. The one place that catches them.
template <typename F>
auto GuardAllocation(F&& f, std::string_view text = "out of memory") -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return std::unexpected(OutOfMemory(std::string(text)));
  } catch (const std::length_error&) {
    return std::unexpected(OutOfMemory(std::string(text)));
  }
}

// Resizes `buffer` to `size` bytes, keeping its contents; OutOfMemory(text) when that can't be had.
inline Status TryResize(Bytes& buffer, uint64_t size, std::string_view text = "out of memory") {
  if (size > buffer.max_size()) return std::unexpected(OutOfMemory(std::string(text)));
  return GuardAllocation([&]() -> Status {
    buffer.resize(size_t(size));
    return Ok();
  }, text);
}

}  // namespace qarc
