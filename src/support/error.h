// Errors are values. An Error carries its own message, an optional kind (I/O kinds,
// an errno, an HTTP status) and an optional cause, so a failure deep down keeps its
// story when a caller adds context.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quillbeam::support {

enum class ErrorKind {
  Other,
  UnexpectedEof,
  BrokenPipe,
  NotFound,
  PermissionDenied,
  TimedOut,
  InvalidData,
  Http,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}

  // An error from a failed system call: the message is strerror(errno_value).
  static Error from_errno(int errno_value);
  static Error from_errno(int errno_value, std::string message);
  static Error http(long status, std::string message);

  // Wraps this error as the cause of a new one with `message`.
  [[nodiscard]] Error context(std::string message) const&;
  [[nodiscard]] Error context(std::string message) &&;

  // The outermost message only.
  const std::string& outer() const { return message_; }
  // Every message from the outermost inwards, joined by ": ".
  std::string chain() const;

  std::optional<ErrorKind> kind() const { return kind_; }
  std::optional<int> errno_value() const { return errno_; }
  std::optional<long> http_status() const { return http_status_; }
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain (this one when there is no cause).
  const Error& root() const;

 private:
  std::string message_;
  std::optional<ErrorKind> kind_;
  std::optional<int> errno_;
  std::optional<long> http_status_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace quillbeam::support

namespace quillbeam {
using support::Error;
using support::ErrorKind;
using support::Result;
}  // namespace quillbeam
