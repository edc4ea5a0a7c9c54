// The one hand-over between measuring and reporting. When a job ends, the sampler's
// results and a copy of the memory peak (with the names of every function either of them
// mentions) are gathered here; from then on the report is drawn from this alone, on a
// thread of its own, while the state thread goes on accounting.
#pragma once

#include <cstddef>

#include "memtrack/memory_snapshot.h"
#include "perf/performance_tracker.h"

namespace quillbeam::snapshot {

struct JobSnapshot {
  memtrack::MemorySnapshot memory;
  perf::PerformanceSnapshot performance;

  // Names for both parts: the memory copy carries the names of the run-time samples' functions too.
  const memtrack::FunctionLocations& functions() const { return memory.functions; }
  std::size_t approximate_bytes() const;
};

}  // namespace quillbeam::snapshot
