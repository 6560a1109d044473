// Error values. Nothing in qarc throws across a module boundary: operations return Result<T> or Status.
// An Error carries the exact user-visible text; context is added by wrap(), which joins with ": ".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qarc {

// What an error is about, for the decisions that depend on it (never for its text).
enum class ErrorKind : uint8_t {
  Platform,  // the operating system refused; sys_errno() tells why
  Corrupt,   // the data read is damaged or malformed (a decoder's fault, a failed checksum or tag)
  Limit,     // a resource or a limit ran out (memory, a size the reader accepts)
  Internal,  // everything else: a refused argument, an impossible request
};

class Error {
 public:
  // A platform error when `sys_errno` is set, else an internal one.
  explicit Error(std::string message, int sys_errno = 0)
      : message_(std::move(message)), errno_(sys_errno), kind_(sys_errno ? ErrorKind::Platform : ErrorKind::Internal) {}
  Error(ErrorKind kind, std::string message) : message_(std::move(message)), errno_(0), kind_(kind) {}

  const std::string& message() const { return message_; }
  // The errno behind a platform error, 0 for errors of our own.
  int sys_errno() const { return errno_; }
  ErrorKind kind() const { return kind_; }

 private:
  std::string message_;
  int errno_;
  ErrorKind kind_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

// wrap("failed to read index block", cause) -> "failed to read index block: <cause>" (errno and kind kept).
inline Error wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  if (cause.sys_errno() != 0) return Error(std::move(text), cause.sys_errno());
  return Error(cause.kind(), std::move(text));
}

inline Status Ok() { return {}; }

}  // namespace qarc
