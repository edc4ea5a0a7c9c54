// Function ids and callstack fingerprints: hashes whose keys are compiled in, so every
// process of a job computes the same id for the same function and the same fingerprint
// for the same callstack.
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

// A callstack's fingerprint is built call site by call site, outermost first, so a walk
// that keeps the outer part of the stack it walked before also keeps the fingerprint of
// that part and hashes only what changed. Two independent 64-bit chains, each step the
// multiply-fold mix of the site into the state, finished with the number of sites.
class FingerprintChain {
 public:
  void add(const memtrack::CallSiteId& site) {
    std::uint64_t function = site.function.as_u64();
    std::uint64_t line = site.line_number;
    a_ = fold(a_ ^ function ^ 0x2f8d6b1a9e4c7035ULL, rotate(a_, 29) ^ (line << 1 | 1) ^ 0x8b3e5f0c7d2a9164ULL);
    b_ = fold(b_ ^ function ^ 0x94e1b7d30c5a8f26ULL, rotate(b_, 43) ^ (line << 1 | 1) ^ 0x3a6c0f9e2d8b7154ULL);
  }
  CallstackFingerprint finish(std::size_t sites) const {
    return CallstackFingerprint{avalanche(a_ ^ (sites * 0x61c9a4e8f03b7d52ULL)),
                                avalanche(b_ ^ (sites * 0xe85b3d1f7a0c6492ULL))};
  }
  friend bool operator==(const FingerprintChain&, const FingerprintChain&) = default;

 private:
  static std::uint64_t fold(std::uint64_t x, std::uint64_t y) {
    unsigned __int128 product = static_cast<unsigned __int128>(x) * y;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  }
  static std::uint64_t rotate(std::uint64_t x, int by) { return (x << by) | (x >> (64 - by)); }
  static std::uint64_t avalanche(std::uint64_t x) {
    x ^= x >> 37;
    x *= 0x165667919E3779F9ULL;
    x ^= x >> 32;
    return x;
  }
  std::uint64_t a_ = 0xd70a2c6e5b9f1843ULL;
  std::uint64_t b_ = 0x176f4a2c9e5d3b80ULL;
};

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
