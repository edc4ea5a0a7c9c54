// The record of the memory a profiled process tree holds now, and of what it held at the
// moment of highest use. It knows every sampled live allocation and live anonymous mapping
// of every process, sums their sizes per callstack, and copies that split whenever the
// total passes its previous peak just before memory is released.
//
// Owned and used by the memory state thread alone: nothing here locks.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "memtrack/allocation.h"
#include "memtrack/callstack.h"
#include "memtrack/callstack_id.h"
#include "memtrack/callstack_interner.h"
#include "memtrack/function_locations.h"
#include "memtrack/memory_snapshot.h"
#include "memtrack/process_uid.h"
#include "memtrack/range_map.h"
#include "support/keyed_hash.h"
#include "support/persistent_vector.h"

namespace quillbeam::memtrack {

// Everything of the tracker that does not depend on where function names come from.
class AllocationTrackerCore {
 public:
  using UsageList = support::PersistentVector<std::uint64_t>;
  using AddressTable = support::HashMap<std::uint64_t, Allocation>;

  explicit AllocationTrackerCore(std::string result_path);

  // Interns `callstack`; a callstack seen for the first time gets a zero usage entry.
  CallstackId get_callstack_id(const Callstack& callstack);

  // `id` must come from get_callstack_id. Never checks for a peak: memory only grows here.
  // An address already live in `process` means its free was never reported; the old
  // record is released first, so the totals stay balanced.
  void add_allocation(ProcessUid process, std::uint64_t address, std::uint64_t size, CallstackId id);
  // Checks for a peak, then forgets the allocation. Returns the bytes it was accounted
  // at, or nothing when the address was not live in that process (normal and silent).
  std::optional<std::uint64_t> free_allocation(ProcessUid process, std::uint64_t address);

  void add_anon_mmap(ProcessUid process, std::uint64_t start, std::uint64_t length, CallstackId id);
  // Checks for a peak, then removes [start, start + length) from the process's mappings.
  void free_anon_mmap(ProcessUid process, std::uint64_t start, std::uint64_t length);

  // realloc: the record at `address` (if any) leaves the address table but keeps its bytes
  // in the totals until the matching attach.
  void detach_allocation(ProcessUid process, std::uint64_t address);
  // The record detached at `old_address` (0: none) goes to `new_address` (0: released);
  // the block went from `old_size` to `new_size` bytes and `added` sampled bytes come on
  // top. With added bytes and `added_id`, the record moves to that callstack; added bytes
  // with no record start one at `added_id`.
  void attach_allocation(ProcessUid process, std::uint64_t old_address, std::uint64_t new_address,
                         std::uint64_t added, std::uint64_t old_size, std::uint64_t new_size,
                         std::optional<CallstackId> added_id);
  // mremap: the mapped bytes in [start, start + length) are set aside under the callstack
  // of the first piece, and attached again as [new_start, new_start + new_length).
  void detach_anon_mmap(ProcessUid process, std::uint64_t start, std::uint64_t length);
  void attach_anon_mmap(ProcessUid process, std::uint64_t old_start, std::uint64_t new_start,
                        std::uint64_t new_length);

  // Everything `process` still holds is released (its connection ended: it exited, was
  // killed, or stopped reporting). The peak already taken stays.
  void release_process(ProcessUid process);

  // Takes the current split as the peak when the total is strictly above the last peak.
  // Whoever reads the peak calls this first, so growth since the last release counts.
  void check_if_new_peak();

  std::uint64_t get_current_allocated_bytes() const { return current_allocated_bytes_; }
  std::uint64_t get_peak_allocated_bytes() const { return peak_allocated_bytes_; }

  // The callstacks worth showing, with their bytes, at the peak or now. Randomly keyed.
  support::HashMap<CallstackId, std::uint64_t> combine_callstacks(bool peak) const;

  // Folded-stack lines, "frames bytes", one per useful callstack, in no particular order.
  std::vector<std::string> to_lines(bool peak, bool post_process, const FunctionLocations& functions) const;

  // A copy of the useful callstacks at the peak with the names of their functions and of
  // `also_named` (the run-time samples' functions). Call check_if_new_peak first. Reads no
  // files. All at once; PeakSnapshotCopy does the same a slice at a time.
  MemorySnapshot peak_snapshot(const FunctionLocations& functions, std::span<const FunctionId> also_named) const;

  // Nothing live, no peak; every callstack keeps its id and (zeroed) usage entry.
  void reset(std::string result_path);

  // Checks the four invariants; a broken one is an internal failure.
  void validate() const;

  const std::string& result_path() const { return result_path_; }
  const UsageList& current_memory_usage() const { return current_memory_usage_; }
  const UsageList& peak_memory_usage() const { return peak_memory_usage_; }
  const CallstackInterner& interner() const { return interner_; }

 private:
  // Lets the unit tests break invariants on purpose, to see validate() catch them.
  friend class AllocationTrackerTestAccess;

  AddressTable& allocations_of(ProcessUid process);
  RangeMap<CallstackId>& mappings_of(ProcessUid process);
  void add_memory_usage(CallstackId id, std::uint64_t bytes);
  void remove_memory_usage(CallstackId id, std::uint64_t bytes);

  // A record between its detach and its attach; almost always none, at most one per
  // thread in the middle of a realloc or mremap.
  struct Detached {
    ProcessUid process;
    std::uint64_t key = 0;
    bool mapping = false;
    CallstackId callstack_id = 0;
    std::uint64_t bytes = 0;
  };
  std::optional<Detached> take_detached(ProcessUid process, std::uint64_t key, bool mapping);

  std::map<ProcessUid, AddressTable> live_allocations_;
  std::vector<Detached> detached_;
  std::map<ProcessUid, RangeMap<CallstackId>> live_anon_mappings_;
  CallstackInterner interner_;
  UsageList current_memory_usage_;
  UsageList peak_memory_usage_;
  std::uint64_t current_allocated_bytes_ = 0;
  std::uint64_t peak_allocated_bytes_ = 0;
  std::string result_path_;

  // Allocations come in runs from one process: remember its table (map nodes are stable).
  ProcessUid cached_process_{};
  AddressTable* cached_table_ = nullptr;
};

// peak_snapshot() in slices, so that the thread owning the tracker can go on applying
// changes between them. The peak is fixed when the copy starts (in constant time: the
// usage list's chunks are shared, not copied); what the tracker does afterwards (a new
// peak, a reset, frees, new callstacks) does not reach the copy, because an interned
// callstack never changes and keeps its id. Function names are read as the copy gets to
// them. Pass the same tracker to every advance().
class PeakSnapshotCopy {
 public:
  using Clock = std::chrono::steady_clock;

  // Call check_if_new_peak first.
  PeakSnapshotCopy(const AllocationTrackerCore& tracker, std::vector<FunctionId> also_named);

  // Copies until `deadline` passes (always some work, however late); true once complete.
  bool advance(const AllocationTrackerCore& tracker, const FunctionLocations& functions, Clock::time_point deadline);
  bool done() const { return stage_ == Stage::Done; }
  // The finished copy (once done()).
  MemorySnapshot take() { return std::move(snapshot_); }

 private:
  enum class Stage { Gather, Filter, Copy, NameCallstacks, NameOthers, Done };
  void name(const FunctionLocations& functions, FunctionId id);

  AllocationTrackerCore::UsageList usage_;
  std::vector<FunctionId> also_named_;
  Stage stage_ = Stage::Gather;
  std::size_t position_ = 0;
  std::uint64_t total_ = 0;
  // Every callstack's usage until the filter, then the chosen ones in the snapshot's order.
  std::vector<std::pair<CallstackId, std::uint64_t>> entries_;
  MemorySnapshot snapshot_;
};

template <class FL>
  requires std::derived_from<FL, FunctionLocations>
class AllocationTracker : public AllocationTrackerCore {
 public:
  AllocationTracker(std::string result_path, FL function_locations)
      : AllocationTrackerCore(std::move(result_path)), function_locations_(std::move(function_locations)) {}

  FL& function_locations() { return function_locations_; }
  const FL& function_locations() const { return function_locations_; }

  using AllocationTrackerCore::peak_snapshot;
  MemorySnapshot peak_snapshot(std::span<const FunctionId> also_named = {}) const {
    return AllocationTrackerCore::peak_snapshot(function_locations_, also_named);
  }

  using AllocationTrackerCore::to_lines;
  std::vector<std::string> to_lines(bool peak, bool post_process) const {
    return AllocationTrackerCore::to_lines(peak, post_process, function_locations_);
  }

 private:
  FL function_locations_;
};

}  // namespace quillbeam::memtrack
