// One timeline item of a Python thread: not seen yet, sampled (status and callstack), or
// seen before but no longer running Python code.
#pragma once

#include <cstdint>
#include <memory>

#include "memtrack/callstack.h"
#include "perf/thread_status.h"

namespace quillbeam::perf {

struct CallstackWithStatus {
  enum class State : std::uint8_t { Unstarted = 0, Sampled = 1, Dead = 2 };

  State state = State::Unstarted;
  // Meaningful only when Sampled.
  ThreadStatus status = ThreadStatus::Other;
  // Shared with the flame graph counts and the other points that picked the same sample.
  std::shared_ptr<const memtrack::Callstack> callstack;

  static CallstackWithStatus unstarted() { return {}; }
  static CallstackWithStatus dead() { return {State::Dead, ThreadStatus::Other, nullptr}; }
  static CallstackWithStatus sampled(ThreadStatus status, std::shared_ptr<const memtrack::Callstack> callstack) {
    return {State::Sampled, status, std::move(callstack)};
  }
};

// Padding items of a timeline: `unstarted()` for the time before a key first appeared,
// `dead()` for a slice in which a known key is missing.
template <class T>
struct LifecycleDefault;

template <>
struct LifecycleDefault<CallstackWithStatus> {
  static CallstackWithStatus unstarted() { return CallstackWithStatus::unstarted(); }
  static CallstackWithStatus dead() { return CallstackWithStatus::dead(); }
};

// Native thread groups have no notion of a thread's life: absent means no threads.
template <>
struct LifecycleDefault<StatusCounts> {
  static StatusCounts unstarted() { return {}; }
  static StatusCounts dead() { return {}; }
};

}  // namespace quillbeam::perf
