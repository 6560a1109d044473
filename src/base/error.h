// Error values. Nothing in qarc throws across a module boundary: operations return Result<T> or Status.
// An Error carries the exact user-visible text; context is added by wrap(), which joins with ": ".
// Its kind is set where the fault is known (the decoder, the seal, the file layer) and carried up unchanged, so a
// decision above those layers reads the kind, never the text or the errno; the errno stays for the messages.
#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qarc {

// What an error is about, for the decisions that depend on it (never for its text).
enum class ErrorKind : uint8_t {
  Platform,        // the operating system refused; sys_errno() tells why (0 when the refusal has no errno)
  NotFound,        // a platform error: nothing stands at the path, or a component of it is no directory
  Exists,          // a platform error: something already stands at the path
  Corrupt,         // the data read is damaged or malformed: a failed checksum, bad CBOR, a field out of range, a
                   // Zstandard frame's fault, data that ends early
  Authentication,  // a seal's tag did not verify: a wrong password, or sealed bytes that were changed
  TooLarge,        // a size or a count beyond what can be stored or held, a failed allocation (base/memory.h)
  Usage,           // the request itself is refused: an option value, a missing terminal
  Internal,        // everything else: an impossible request, a broken promise inside the program
};

// The kind of a platform error with errno `sys_errno`: NotFound for ENOENT and ENOTDIR, Exists for EEXIST.
constexpr ErrorKind PlatformKind(int sys_errno) {
  if (sys_errno == ENOENT || sys_errno == ENOTDIR) return ErrorKind::NotFound;
  if (sys_errno == EEXIST) return ErrorKind::Exists;
  return ErrorKind::Platform;
}

class Error {
 public:
  // A platform error when `sys_errno` is set (its kind from PlatformKind), else an internal one.
  explicit Error(std::string message, int sys_errno = 0)
      : message_(std::move(message)),
        errno_(sys_errno),
        kind_(sys_errno ? PlatformKind(sys_errno) : ErrorKind::Internal) {}
  Error(ErrorKind kind, std::string message, int sys_errno = 0)
      : message_(std::move(message)), errno_(sys_errno), kind_(kind) {}

  const std::string& message() const { return message_; }
  // The errno behind a platform error, 0 for errors of our own. For messages only: decisions read kind().
  int sys_errno() const { return errno_; }
  ErrorKind kind() const { return kind_; }
  // Platform, NotFound or Exists: the operating system's answer rather than a fault of the data or the program.
  bool IsPlatform() const {
    return kind_ == ErrorKind::Platform || kind_ == ErrorKind::NotFound || kind_ == ErrorKind::Exists;
  }
  // Corrupt or Authentication: the data read is at fault (damaged, or opened with the wrong key).
  bool IsDamage() const { return kind_ == ErrorKind::Corrupt || kind_ == ErrorKind::Authentication; }

 private:
  std::string message_;
  int errno_;
  ErrorKind kind_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

// The error of a failed Result or Status, passed up unchanged (text, kind and errno):
//   if (auto s = Step(); !s) return Forward(s);
template <typename T>
std::unexpected<Error> Forward(const std::expected<T, Error>& failed) {
  return std::unexpected(failed.error());
}
template <typename T>
std::unexpected<Error> Forward(std::expected<T, Error>&& failed) {
  return std::unexpected(std::move(failed).error());
}

// wrap("failed to read index block", cause) -> "failed to read index block: <cause>" (errno and kind kept).
inline Error wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return Error(cause.kind(), std::move(text), cause.sys_errno());
}

inline Status Ok() { return {}; }

}  // namespace qarc
