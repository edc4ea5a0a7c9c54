// The keys of the two job timelines: a Python thread of a process, and a native library's
// thread group of a process.
#pragma once

#include "memtrack/function_id.h"
#include "perf/process_performance_sample.h"
#include "support/keyed_hash.h"

namespace quillbeam::perf {

struct PythonThreadKey {
  ProcessUid pid = 0;
  GlobalThreadId thread_id = 0;
  friend bool operator==(const PythonThreadKey&, const PythonThreadKey&) = default;
  friend void hash_append(support::HashInput& input, const PythonThreadKey& key) {
    input.append_int(key.pid);
    input.append_int(key.thread_id);
  }
};

struct NativeThreadsKey {
  ProcessUid pid = 0;
  memtrack::FunctionId function;
  friend bool operator==(const NativeThreadsKey&, const NativeThreadsKey&) = default;
  friend void hash_append(support::HashInput& input, const NativeThreadsKey& key) {
    input.append_int(key.pid);
    hash_append(input, key.function);
  }
};

}  // namespace quillbeam::perf
