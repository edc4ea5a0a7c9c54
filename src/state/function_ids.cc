#include "state/function_ids.h"

#include <mutex>
#include <new>

#include <boost/unordered/unordered_flat_set.hpp>

#include "state/update_state.h"
#include "support/keyed_hash.h"

namespace quillbeam::state {
namespace {

constexpr support::HashKeys FUNCTION_ID_KEYS = {0x7a3c1e5f9b2d4861ULL, 0x0e6f2a9d3b7c1548ULL, 0xc41d8e7b2f6a9305ULL,
                                                0x593b0d7e1c8f2a64ULL};

// Leaked: hashing continues while the process exits.
const support::KeyedHasher& function_id_hasher() {
  static const support::KeyedHasher& h = *new support::KeyedHasher(FUNCTION_ID_KEYS);
  return h;
}

void append_u64(std::string& out, std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

struct FingerprintHash {
  std::size_t operator()(const CallstackFingerprint& f) const { return f.hash1 ^ (f.hash2 * 0x9E3779B97F4A7C15ULL); }
};

struct Registry {
  std::mutex mutex;
  boost::unordered_flat_set<CallstackFingerprint, FingerprintHash> seen;
};

Registry& registry() {
  static Registry& r = *new Registry();
  return r;
}

}  // namespace

memtrack::FunctionId function_id_of(std::string_view filename, std::string_view function, std::uint32_t first_line) {
  // Lengths delimit the strings: ("ab", "c") and ("a", "bc") differ.
  std::string input;
  input.reserve(filename.size() + function.size() + 20);
  append_u64(input, filename.size());
  input.append(filename);
  append_u64(input, function.size());
  input.append(function);
  input.append(reinterpret_cast<const char*>(&first_line), sizeof first_line);
  return memtrack::FunctionId(function_id_hasher().hash_bytes(input.data(), input.size()));
}

memtrack::FunctionId calculate_and_register_function_id(const support::NoTracking& guard, std::string filename,
                                                        std::string function, std::uint32_t first_line) {
  memtrack::FunctionId id = function_id_of(filename, function, first_line);
  UPDATE_STATE.register_function(guard, id, std::move(filename), std::move(function));
  return id;
}

CallstackFingerprint callstack_fingerprint(const memtrack::Callstack& callstack) {
  FingerprintChain chain;
  for (const auto& site : callstack.calls) chain.add(site);
  return chain.finish(callstack.calls.size());
}

bool FingerprintRegistry::maybe_register(const CallstackFingerprint& fingerprint) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.seen.insert(fingerprint).second;
}

void FingerprintRegistry::lock_for_fork() { registry().mutex.lock(); }
void FingerprintRegistry::unlock_after_fork() { registry().mutex.unlock(); }
void FingerprintRegistry::reset_after_fork_in_child() {
  // Taken by lock_for_fork: nobody is in the middle of changing the set. The child's
  // callstacks are sent again under its own connection, ahead of its allocations.
  // A fresh set over the inherited one: clearing it would write the whole table, a copied
  // page per 4 KiB of it in every child of a program with many callstacks. The inherited
  // table stays shared with the parent, unused.
  Registry& r = registry();
  using Seen = decltype(r.seen);
  new (&r.seen) Seen();
  r.mutex.unlock();
}

FingerprintRegistry& LOCAL_PROCESS_FINGERPRINT_REGISTRY() {
  static constinit FingerprintRegistry r;
  return r;
}

}  // namespace quillbeam::state
