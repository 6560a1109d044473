// Error values. Nothing in qarc throws across a module boundary: operations return Result<T> or Status.
// An Error carries the exact user-visible text; context is added by wrap(), which joins with ": ".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qarc {

class Error {
 public:
  explicit Error(std::string message, int sys_errno = 0) : message_(std::move(message)), errno_(sys_errno) {}

  const std::string& message() const { return message_; }
  // The errno behind a platform error, 0 for errors of our own.
  int sys_errno() const { return errno_; }

 private:
  std::string message_;
  int errno_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

// wrap("failed to read index block", cause) -> "failed to read index block: <cause>" (errno kept).
inline Error wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return Error(std::move(text), cause.sys_errno());
}

inline Status Ok() { return {}; }

}  // namespace qarc
