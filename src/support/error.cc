/*
 * Builds errors and walks their cause chains. Adding context stores the current error behind a
 * shared pointer to const, so copies of the outer error share one cause. The new outer error has
 * no kind, errno or status of its own; those stay on the cause.
 */
#include "support/error.h"

#include <cstring>

namespace quillbeam::support {

Error Error::from_errno(int errno_value) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  // Copied into a string here, while `buffer` is still alive; ENOENT gives "No such file or
  // directory (os error 2)".
  return from_errno(errno_value, std::string(text) + " (os error " + std::to_string(errno_value) + ")");
}

Error Error::from_errno(int errno_value, std::string message) {
  Error e(std::move(message));
  e.errno_ = errno_value;
  switch (errno_value) {
    case ENOENT: e.kind_ = ErrorKind::NotFound; break;
    case EACCES:
    case EPERM: e.kind_ = ErrorKind::PermissionDenied; break;
    case EPIPE: e.kind_ = ErrorKind::BrokenPipe; break;
    case ETIMEDOUT: e.kind_ = ErrorKind::TimedOut; break;
    default: e.kind_ = ErrorKind::Other; break;
  }
  return e;
}

Error Error::http(long status, std::string message) {
  Error e(ErrorKind::Http, std::move(message));
  e.http_status_ = status;
  return e;
}

Error Error::context(std::string message) const& {
  Error outer(std::move(message));
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

// Moves this error into the cause, leaving the temporary without its message or chain.
Error Error::context(std::string message) && {
  Error outer(std::move(message));
  outer.cause_ = std::make_shared<const Error>(std::move(*this));
  return outer;
}

std::string Error::chain() const {
  std::string out = message_;
  for (const Error* e = cause_.get(); e != nullptr; e = e->cause_.get()) {
    out += ": ";
    out += e->message_;
  }
  return out;
}

// The reference points into this chain, so it must not outlive the errors that hold it.
const Error& Error::root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

}  // namespace quillbeam::support
