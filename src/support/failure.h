// Internal failures: the profiler lives inside someone else's program, so a broken
// invariant of ours must switch profiling off, never take the program down.
//
// QB_PANIC raises one: it runs the failure hook (which marks profiling broken, switches
// this thread's tracking off for good and prints the message with the thread's name and
// source location) and throws InternalFailure up to the nearest containment boundary.
#pragma once

#include <atomic>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace quillbeam::support {

class InternalFailure : public std::exception {
 public:
  explicit InternalFailure(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

struct FailureInfo {
  std::string_view message;
  const char* file;
  unsigned line;
};

using FailureHook = void (*)(const FailureInfo&);

// The hook every internal failure runs before it unwinds. Starts as the default printer.
FailureHook failure_hook();
// Replaces the hook and returns the previous one.
FailureHook set_failure_hook(FailureHook hook);
// Writes "thread '<name>' failed at <file>:<line>:\n<message>\n" to standard error.
void default_failure_printer(const FailureInfo& info);

[[noreturn]] void raise_internal_failure(std::string message, std::source_location where);

// For exceptions that did not come from QB_PANIC (std::bad_alloc, library exceptions):
// runs the hook for them too, so they also mark profiling broken.
void note_foreign_exception(const char* what, std::source_location where = std::source_location::current());

// A containment boundary: runs `action`, and when it raises anything, the failure is
// recorded (hook already ran for QB_PANIC) and discarded. Returns the action's value,
// or nothing when it failed.
template <class F>
auto contain(F&& action, std::source_location where = std::source_location::current()) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    try {
      std::forward<F>(action)();
      return true;
    } catch (const InternalFailure&) {
    } catch (const std::exception& e) {
      note_foreign_exception(e.what(), where);
    } catch (...) {
      note_foreign_exception("unknown exception", where);
    }
    return false;
  } else {
    try {
      return std::optional<R>(std::forward<F>(action)());
    } catch (const InternalFailure&) {
    } catch (const std::exception& e) {
      note_foreign_exception(e.what(), where);
    } catch (...) {
      note_foreign_exception("unknown exception", where);
    }
    return std::optional<R>();
  }
}

}  // namespace quillbeam::support

#define QB_PANIC(...) \
  ::quillbeam::support::raise_internal_failure(::fmt::format(__VA_ARGS__), std::source_location::current())

// Checked in both builds.
#define QB_ASSERT(cond, ...)                        \
  do {                                              \
    if (__builtin_expect(!(cond), 0)) QB_PANIC(__VA_ARGS__); \
  } while (0)

// Checked only in the checking build; compiles away in the optimised one.
#if QUILLBEAM_CHECKING
#define QB_CHECKING_ASSERT(cond, ...) QB_ASSERT(cond, __VA_ARGS__)
#define QB_CHECKING_ONLY(...) __VA_ARGS__
#else
#define QB_CHECKING_ASSERT(cond, ...) \
  do {                                \
  } while (0)
#define QB_CHECKING_ONLY(...)
#endif
