// The one operation a parent has its children run: sample the child's own threads.
#pragma once

#include "perf/process_performance_sample.h"

namespace quillbeam::ipc {

struct GetCurrentProcessCallstacks {
  using ResultType = perf::ProcessPerformanceSample;
  static ResultType call();
};

}  // namespace quillbeam::ipc
