// One process's sample: the Python callstack and status of every thread running Python
// code, and per native library the number of its threads in each status. Children send
// theirs to the parent, so the layout is a wire format.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <tuple>
#include <vector>

#include "memtrack/callstack.h"
#include "memtrack/function_id.h"
#include "perf/thread_status.h"
#include "support/thread.h"
#include "wire/wire_traits.h"

namespace quillbeam::perf {

using support::GlobalThreadId;
// The sampler's process id (64-bit; not the memory accounting's 32-bit one).
using ProcessUid = std::uint64_t;

struct PythonThreadSample {
  GlobalThreadId thread_id = 0;
  memtrack::Callstack callstack;
  ThreadStatus status = ThreadStatus::Other;
  static constexpr auto wire_fields() {
    return std::tuple{&PythonThreadSample::thread_id, &PythonThreadSample::callstack, &PythonThreadSample::status};
  }
};

struct ProcessPerformanceSample {
  ProcessUid pid = 0;
  std::vector<PythonThreadSample> python_thread_callstacks;
  // Ordered by function id: the wire form and the timeline keys follow map order.
  std::map<memtrack::FunctionId, StatusCounts> native_threads;
  // This process's resident size plus that of the `others` it was sampled with (never
  // sent: the parent reads its children's itself). 0 when it could not be read.
  std::uint64_t resident_bytes = 0;

  static constexpr auto wire_fields() {
    return std::tuple{&ProcessPerformanceSample::pid, &ProcessPerformanceSample::python_thread_callstacks,
                      &ProcessPerformanceSample::native_threads};
  }

  // Samples the calling process (also called in a child on the parent's request);
  // `others` are processes whose resident size counts with this one's.
  static ProcessPerformanceSample current_process(std::span<const ProcessUid> others = {});
};

}  // namespace quillbeam::perf

namespace quillbeam::wire {
// A status is a 32-bit index 0..3 on the wire.
template <>
struct WireTraits<perf::ThreadStatus> {
  static Result<void> encode(Encoder& e, perf::ThreadStatus s) {
    e.put_int(static_cast<std::uint32_t>(s));
    return {};
  }
  static Result<perf::ThreadStatus> decode(Decoder& d) {
    QB_WIRE_TRY(index, WireTraits<std::uint32_t>::decode(d));
    if (index > 3) return std::unexpected(invalid_variant_error(index, 4));
    return static_cast<perf::ThreadStatus>(index);
  }
};
}  // namespace quillbeam::wire
