// Function ids and callstack fingerprints: keyed 64-bit hashes whose keys are compiled in,
// so every process of a job computes the same id for the same function and the same
// fingerprint for the same callstack.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "memtrack/callstack.h"
#include "memtrack/function_id.h"
#include "state/callstack_fingerprint.h"
#include "support/tracking_gate.h"

namespace quillbeam::state {

memtrack::FunctionId function_id_of(std::string_view filename, std::string_view function, std::uint32_t first_line);

// Computes the id and registers (id, file name, function name) with the state thread.
memtrack::FunctionId calculate_and_register_function_id(const support::NoTracking& guard, std::string filename,
                                                        std::string function, std::uint32_t first_line);

CallstackFingerprint callstack_fingerprint(const memtrack::Callstack& callstack);

// The fingerprints this process has already sent with their callstacks; only grows.
class FingerprintRegistry {
 public:
  // True when the fingerprint was not there before.
  bool maybe_register(const CallstackFingerprint& fingerprint);
  void lock_for_fork();
  void unlock_after_fork();
  // In a forked child: forgets what the parent sent, and unlocks.
  void reset_after_fork_in_child();
};

FingerprintRegistry& LOCAL_PROCESS_FINGERPRINT_REGISTRY();

}  // namespace quillbeam::state
