/*
 * Reports internal failures through one process-wide hook, held in an atomic so that threads can
 * swap and call it without a lock. Raising a failure runs the hook and then throws; noting a
 * foreign exception only runs the hook.
 */
#include "support/failure.h"

#include <pthread.h>
#include <unistd.h>

#include "support/tracking_gate.h"

namespace quillbeam::support {
namespace {
// Constant-initialised, so a failure during static initialisation already finds a hook.
constinit std::atomic<FailureHook> HOOK{&default_failure_printer};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

FailureHook failure_hook() { return HOOK.load(std::memory_order_acquire); }

// `hook` must not be null: it is called without a check.
FailureHook set_failure_hook(FailureHook hook) { return HOOK.exchange(hook, std::memory_order_acq_rel); }

void default_failure_printer(const FailureInfo& info) {
  // Printing allocates; whatever the hook does must not be tracked.
  NoTracking guard;
  char name[32] = "<unnamed>";
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == 0) {
    snprintf(name, sizeof name, "<unnamed>");
  }
  std::string text = fmt::format("thread '{}' failed at {}:{}:\n{}\n", name, info.file, info.line, info.message);
  write_all(2, text);
}

void raise_internal_failure(std::string message, std::source_location where) {
  // FailureInfo only views `message`, so the hook must run before the move below and must not keep
  // the view.
  failure_hook()(FailureInfo{message, where.file_name(), static_cast<unsigned>(where.line())});
  throw InternalFailure(std::move(message));
}

void note_foreign_exception(const char* what, std::source_location where) {
  std::string message = fmt::format("unexpected exception: {}", what);
  failure_hook()(FailureInfo{message, where.file_name(), static_cast<unsigned>(where.line())});
}

}  // namespace quillbeam::support
