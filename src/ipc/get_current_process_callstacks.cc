/*
 * Runs the sampling operation by asking the performance module for the current process.
 */
#include "ipc/get_current_process_callstacks.h"

namespace quillbeam::ipc {

perf::ProcessPerformanceSample GetCurrentProcessCallstacks::call() {
  return perf::ProcessPerformanceSample::current_process();
}

}  // namespace quillbeam::ipc
