/*
 * Keeps the live blocks and mappings of each process in step with a running total and a
 * per-callstack split of it. Growth only raises the two; a release first calls check_if_new_peak,
 * which saves the split if the total is a new high, and then subtracts. A realloc or mremap
 * arrives as two calls: detach sets the record aside with its bytes still counted, and attach
 * takes it out and books the block at its new place. PeakSnapshotCopy turns the saved split into a
 * snapshot through a chain of stages, in slices bounded by a deadline, and peak_snapshot runs that
 * chain in one go.
 */
#include "memtrack/tracker.h"

#include <fmt/format.h>

#include <algorithm>

#include "memtrack/useful_callstacks.h"
#include "support/failure.h"
#include "support/util.h"
#include "support/wording.h"

namespace quillbeam::memtrack {
namespace {

// Panics instead of wrapping: a wrapped total would look like a small, valid one and spoil every
// later peak comparison.
std::uint64_t checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_add_overflow(a, b, &out)) QB_PANIC(support::wording::ADD_OVERFLOW);
  return out;
}

// Going below zero means more was released than was ever added under that total or callstack, so
// the books are already wrong and it panics.
std::uint64_t checked_sub(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_sub_overflow(a, b, &out)) QB_PANIC(support::wording::SUBTRACT_OVERFLOW);
  return out;
}

// What a record of `bytes` stands for once its block shrank from `old_size` to `new_size`.
// The released bytes leave it; but a record is a sample, which may carry the bytes of
// other allocations or miss the block's rounding, so it never falls below its share of
// what is left.
std::uint64_t shrunk(std::uint64_t bytes, std::uint64_t old_size, std::uint64_t new_size) {
  // A block that grew or kept its size loses nothing; the zero test also guards the division
  // below.
  if (new_size >= old_size || old_size == 0) return bytes;
  const std::uint64_t released = old_size - new_size;
  const std::uint64_t less = bytes > released ? bytes - released : 0;
  // The product of two 64-bit sizes can pass 64 bits, hence the 128-bit step. The division rounds
  // down.
  const auto share = static_cast<std::uint64_t>(static_cast<unsigned __int128>(bytes) * new_size / old_size);
  // A 1000-byte record whose block went from 800 to 200 bytes: less is 400, share is 250, so 400
  // stays. A 100-byte record whose block went from 1000 to 500: less is 0, share is 50, so 50
  // stays.
  return std::max(less, share);
}

std::uint64_t sum_of(const AllocationTrackerCore::UsageList& list) {
  std::uint64_t total = 0;
  list.for_each([&](std::size_t, std::uint64_t bytes) { total = checked_add(total, bytes); });
  return total;
}

}  // namespace

AllocationTrackerCore::AllocationTrackerCore(std::string result_path) : result_path_(std::move(result_path)) {
  live_allocations_.emplace(ProcessUid{0}, support::new_hashmap<std::uint64_t, Allocation>());
  live_anon_mappings_.emplace(ProcessUid{0}, RangeMap<CallstackId>());
}

CallstackId AllocationTrackerCore::get_callstack_id(const Callstack& callstack) {
  // The callback runs for a callstack not seen before and appends its zero entry, so that the new
  // id is a valid index into current_memory_usage_. Ids and entries must therefore grow together.
  return interner_.get_or_insert_id(callstack, [this] { current_memory_usage_.push_back(0); });
}

AllocationTrackerCore::AddressTable& AllocationTrackerCore::allocations_of(ProcessUid process) {
  // The cached pointer skips the map lookup for runs from one process. Whoever erases a table must
  // clear the pointer, as release_process and reset do, or this would return a dangling table.
  if (cached_table_ != nullptr && cached_process_ == process) return *cached_table_;
  auto it = live_allocations_.find(process);
  if (it == live_allocations_.end()) {
    it = live_allocations_.emplace(process, support::new_random_hashmap<std::uint64_t, Allocation>()).first;
  }
  cached_process_ = process;
  cached_table_ = &it->second;
  return it->second;
}

RangeMap<CallstackId>& AllocationTrackerCore::mappings_of(ProcessUid process) {
  // A process not seen before gets an empty map here, even when the call is a release; removing
  // from it then yields no pieces.
  return live_anon_mappings_[process];
}

void AllocationTrackerCore::add_memory_usage(CallstackId id, std::uint64_t bytes) {
  QB_ASSERT(id < current_memory_usage_.size(), "callstack id {} was never handed out", id);
  // The total and the callstack's entry move by the same amount in the same call, which is what
  // keeps the sum of all entries equal to the total.
  current_allocated_bytes_ = checked_add(current_allocated_bytes_, bytes);
  std::uint64_t& entry = current_memory_usage_.mutable_at(id);
  entry = checked_add(entry, bytes);
}

void AllocationTrackerCore::remove_memory_usage(CallstackId id, std::uint64_t bytes) {
  QB_ASSERT(id < current_memory_usage_.size(), "callstack id {} was never handed out", id);
  current_allocated_bytes_ = checked_sub(current_allocated_bytes_, bytes);
  std::uint64_t& entry = current_memory_usage_.mutable_at(id);
  entry = checked_sub(entry, bytes);
}

void AllocationTrackerCore::add_allocation(ProcessUid process, std::uint64_t address, std::uint64_t size,
                                           CallstackId id) {
  Allocation record(id, size);
  AddressTable& table = allocations_of(process);
  // When the address is taken, try_emplace leaves the old record in place, so the branch below can
  // still read what has to be subtracted.
  auto [it, inserted] = table.try_emplace(address, record);
  if (!inserted) {
    // The block that held this address was released without our seeing it: account for
    // that release (peak check included) before the new block takes its place.
    check_if_new_peak();
    remove_memory_usage(it->second.callstack_id, it->second.size());
    it->second = record;
  }
  // Books the size as the record reports it, not the argument, because a later release subtracts
  // record.size() and the two must match.
  add_memory_usage(id, record.size());
}

std::optional<std::uint64_t> AllocationTrackerCore::free_allocation(ProcessUid process, std::uint64_t address) {
  // Runs before the lookup, so a free of an unknown address still records a peak reached by
  // earlier growth.
  check_if_new_peak();
  AddressTable& table = allocations_of(process);
  auto it = table.find(address);
  if (it == table.end()) return std::nullopt;
  // Copied out because the erase destroys the entry, and its callstack and size are needed
  // afterwards.
  Allocation record = it->second;
  table.erase(it);
  remove_memory_usage(record.callstack_id, record.size());
  return record.size();
}

void AllocationTrackerCore::add_anon_mmap(ProcessUid process, std::uint64_t start, std::uint64_t length,
                                          CallstackId id) {
  // The range goes in first: one that overflows the address space fails its assertion before the
  // totals change. A zero length adds no entry and no bytes.
  mappings_of(process).add(start, length, id);
  add_memory_usage(id, length);
}

void AllocationTrackerCore::free_anon_mmap(ProcessUid process, std::uint64_t start, std::uint64_t length) {
  check_if_new_peak();
  // Each piece is charged to the callstack that mapped it. A release of 8192 bytes that covers
  // 4096 each from callstacks 3 and 5 takes 4096 from both; parts that were not mapped cost
  // nothing.
  for (const auto& [id, bytes] : mappings_of(process).remove(start, length)) remove_memory_usage(id, bytes);
}

std::optional<AllocationTrackerCore::Detached> AllocationTrackerCore::take_detached(ProcessUid process,
                                                                                   std::uint64_t key, bool mapping) {
  // The oldest first: two threads can detach the same address only if the first one's
  // block moved away and the address was handed out again in between.
  for (auto it = detached_.begin(); it != detached_.end(); ++it) {
    // The mapping flag is part of the match, since a heap block and a mapping may be detached
    // under the same address.
    if (it->process == process && it->key == key && it->mapping == mapping) {
      Detached taken = *it;
      detached_.erase(it);
      return taken;
    }
  }
  return std::nullopt;
}

void AllocationTrackerCore::detach_allocation(ProcessUid process, std::uint64_t address) {
  AddressTable& table = allocations_of(process);
  auto it = table.find(address);
  if (it == table.end()) return;
  // No usage changes here: the bytes move from the table to detached_, and validate counts both.
  // That is also why no peak check is needed.
  detached_.push_back(Detached{process, address, false, it->second.callstack_id, it->second.size()});
  table.erase(it);
}

void AllocationTrackerCore::attach_allocation(ProcessUid process, std::uint64_t old_address,
                                              std::uint64_t new_address, std::uint64_t added,
                                              std::uint64_t old_size, std::uint64_t new_size,
                                              std::optional<CallstackId> added_id) {
  std::optional<Detached> record;
  if (old_address != 0) record = take_detached(process, old_address, false);
  // Without a record and without sampled bytes to attribute, the block stays untracked.
  if (!record && (added == 0 || !added_id)) return;
  // The detached bytes are still in the total at this point, so the peak is taken with the old
  // block counted in full.
  check_if_new_peak();
  std::uint64_t bytes = 0;
  CallstackId id = added_id.value_or(0);
  if (record) {
    remove_memory_usage(record->callstack_id, record->bytes);
    // Taken out in full above and rebuilt here. A record of 1000 bytes whose block went from 800
    // to 200 gives 400; with 50 added bytes and an added_id, 450 are booked under added_id.
    bytes = shrunk(record->bytes, old_size, new_size);
    // Without newly sampled bytes the record stays with the callstack that first allocated it.
    if (added == 0 || !added_id) id = record->callstack_id;
  }
  // Added bytes count only when there is a callstack to hold them.
  if (added_id) bytes = support::saturating_add(bytes, added);
  // The block was released: its old record has left the totals and nothing replaces it.
  if (new_address == 0) return;
  add_allocation(process, new_address, bytes, id);
}

void AllocationTrackerCore::detach_anon_mmap(ProcessUid process, std::uint64_t start, std::uint64_t length) {
  auto pieces = mappings_of(process).remove(start, length);
  if (pieces.empty()) return;
  // The pieces' bytes stay in the totals, gathered under the first piece's callstack.
  Detached detached{process, start, true, pieces.front().first, 0};
  for (const auto& [id, bytes] : pieces) {
    remove_memory_usage(id, bytes);
    detached.bytes = checked_add(detached.bytes, bytes);
  }
  // The total ends where it began, but the split can shift: pieces of 4096 bytes under callstack 3
  // and 8192 under 5 become 12288 under 3. No peak check may fall between the removals and this
  // line, or it would see a partial total.
  add_memory_usage(detached.callstack_id, detached.bytes);
  detached_.push_back(detached);
}

void AllocationTrackerCore::attach_anon_mmap(ProcessUid process, std::uint64_t old_start, std::uint64_t new_start,
                                             std::uint64_t new_length) {
  std::optional<Detached> detached = take_detached(process, old_start, true);
  if (!detached) return;  // not an anonymous mapping we knew
  check_if_new_peak();
  // Must come before the landing range is cleared and booked, or the moved bytes would be counted
  // twice.
  remove_memory_usage(detached->callstack_id, detached->bytes);
  // Whatever was mapped where the mapping lands is gone (a fixed-address remap).
  free_anon_mmap(process, new_start, new_length);
  // The new length is booked, not the detached bytes: 4096 bytes remapped to 8192 count as 8192
  // from here on.
  add_anon_mmap(process, new_start, new_length, detached->callstack_id);
}

void AllocationTrackerCore::release_process(ProcessUid process) {
  check_if_new_peak();
  // Uses find rather than allocations_of, which would create a table just to delete it.
  if (auto it = live_allocations_.find(process); it != live_allocations_.end()) {
    for (const auto& [address, record] : it->second) remove_memory_usage(record.callstack_id, record.size());
    // The erase below destroys this table, so the shortcut to it has to go first.
    if (cached_table_ == &it->second) cached_table_ = nullptr;
    live_allocations_.erase(it);
  }
  if (auto it = live_anon_mappings_.find(process); it != live_anon_mappings_.end()) {
    for (const auto& entry : it->second.entries()) remove_memory_usage(entry.value, entry.range.size());
    live_anon_mappings_.erase(it);
  }
  // The predicate also does the subtraction. That works because erase_if calls it exactly once per
  // element.
  std::erase_if(detached_, [&](const Detached& d) {
    if (d.process != process) return false;
    remove_memory_usage(d.callstack_id, d.bytes);
    return true;
  });
}

void AllocationTrackerCore::check_if_new_peak() {
  // Checking at releases rather than at each growth saves copies: a total climbing through 100,
  // 200 and 300 is copied once, at 300, when the next release comes. An equal total keeps the
  // earlier split.
  if (current_allocated_bytes_ > peak_allocated_bytes_) {
    peak_allocated_bytes_ = current_allocated_bytes_;
    // Constant time: the copy shares every chunk until the next update touches one.
    peak_memory_usage_ = current_memory_usage_;
  }
}

support::HashMap<CallstackId, std::uint64_t> AllocationTrackerCore::combine_callstacks(bool peak) const {
  const UsageList& usage = peak ? peak_memory_usage_ : current_memory_usage_;
  std::vector<std::pair<CallstackId, std::uint64_t>> entries;
  entries.reserve(usage.size());
  std::uint64_t total = 0;
  usage.for_each([&](std::size_t id, std::uint64_t bytes) {
    total = checked_add(total, bytes);
    entries.emplace_back(static_cast<CallstackId>(id), bytes);
  });
  auto combined = support::new_random_hashmap<CallstackId, std::uint64_t>();
  // The filter gets the sum of all entries, including those it drops, so it weighs each one
  // against the whole.
  for (const auto& [id, bytes] : filter_to_useful_callstacks(std::move(entries), total)) combined.emplace(id, bytes);
  return combined;
}

std::vector<std::string> AllocationTrackerCore::to_lines(bool peak, bool post_process,
                                                         const FunctionLocations& functions) const {
  auto combined = combine_callstacks(peak);
  auto reverse = interner_.get_reverse_map();
  // One cacher serves all the lines, since callstacks tend to share frames.
  LineCacher linecache;
  std::vector<std::string> lines;
  lines.reserve(combined.size());
  for (const auto& [id, bytes] : combined) {
    auto it = reverse.find(id);
    QB_ASSERT(it != reverse.end(), "callstack id {} has no callstack", id);
    std::string line = it->second->as_string(post_process, functions, ";", linecache);
    fmt::format_to(std::back_inserter(line), " {}", bytes);
    lines.push_back(std::move(line));
  }
  return lines;
}

MemorySnapshot AllocationTrackerCore::peak_snapshot(const FunctionLocations& functions,
                                                    std::span<const FunctionId> also_named) const {
  PeakSnapshotCopy copy(*this, std::vector<FunctionId>(also_named.begin(), also_named.end()));
  // The deadline is never reached, so the stages run through to the end.
  while (!copy.advance(*this, functions, PeakSnapshotCopy::Clock::time_point::max())) {
  }
  return copy.take();
}

PeakSnapshotCopy::PeakSnapshotCopy(const AllocationTrackerCore& tracker, std::vector<FunctionId> also_named)
    : usage_(tracker.peak_memory_usage()), also_named_(std::move(also_named)) {
  snapshot_.peak_allocated_bytes = tracker.get_peak_allocated_bytes();
  entries_.reserve(usage_.size());
}

void PeakSnapshotCopy::name(const FunctionLocations& functions, FunctionId id) {
  // The same function turns up in many callstacks; this test spares looking up its name again.
  if (snapshot_.functions.contains(id)) return;
  auto [function, file] = functions.get_function_and_filename(id);
  // The lookup yields function then file, while add_function takes file then function.
  snapshot_.functions.add_function(id, std::string(file), std::string(function));
}

bool PeakSnapshotCopy::advance(const AllocationTrackerCore& tracker, const FunctionLocations& functions,
                               Clock::time_point deadline) {
  // Units small enough that one of them never holds the owner up for long; the clock is
  // read once per unit.
  constexpr std::size_t kEntriesPerUnit = 4096;
  constexpr std::size_t kCallstacksPerUnit = 64;
  constexpr std::size_t kNamesPerUnit = 256;
  do {
    switch (stage_) {
      case Stage::Gather: {
        // With 10000 entries the units cover 4096, 4096 and 1808. position_ carries the place from
        // one call to the next.
        const std::size_t end = std::min(usage_.size(), position_ + kEntriesPerUnit);
        for (; position_ < end; ++position_) {
          const std::uint64_t bytes = usage_[position_];
          total_ = checked_add(total_, bytes);
          entries_.emplace_back(static_cast<CallstackId>(position_), bytes);
        }
        if (position_ == usage_.size()) stage_ = Stage::Filter;
        break;
      }
      case Stage::Filter: {
        // In place, with no memory of its own: the ids came in increasing order, so ties
        // broken by id keep the order a stable sort would. Only the largest entries can be
        // drawn, so a big list is cut to them first. The snapshot's entries are made (and
        // their memory first touched) a unit at a time by the copy.
        std::erase_if(entries_, [](const auto& entry) { return entry.second == 0; });
        const auto larger = [](const auto& a, const auto& b) {
          // Ids are unique, so no two entries compare equal and the order is fully determined.
          return a.second != b.second ? a.second > b.second : a.first < b.first;
        };
        constexpr std::size_t kMost = UsefulCallstacks<CallstackId>::kMaximumShown;
        if (entries_.size() > kMost) {
          // Moves the kMost largest entries to the front in no set order, so that the sort below
          // handles only those.
          std::nth_element(entries_.begin(), entries_.begin() + kMost, entries_.end(), larger);
          entries_.resize(kMost);
        }
        std::sort(entries_.begin(), entries_.end(), larger);
        // total_ still covers the entries cut above, so shares are measured against the whole
        // peak.
        entries_.resize(useful_prefix<CallstackId>(entries_, total_));
        snapshot_.peak_callstacks.reserve(entries_.size());
        usage_ = {};
        // Every stage counts from zero with the same position_, so it is reset at each handover.
        position_ = 0;
        stage_ = Stage::Copy;
        break;
      }
      case Stage::Copy: {
        const std::size_t end = std::min(entries_.size(), position_ + kCallstacksPerUnit);
        for (; position_ < end; ++position_) {
          const auto& [id, bytes] = entries_[position_];
          // The callstack is looked up by an id from the first tracker, which is why every advance
          // needs that same one.
          snapshot_.peak_callstacks.emplace_back(Callstack::from_vec(tracker.interner().callstack(id).calls), bytes);
        }
        if (position_ == entries_.size()) {
          entries_ = {};
          position_ = 0;
          stage_ = Stage::NameCallstacks;
        }
        break;
      }
      case Stage::NameCallstacks: {
        const std::size_t count = snapshot_.peak_callstacks.size();
        const std::size_t end = std::min(count, position_ + kCallstacksPerUnit);
        for (; position_ < end; ++position_) {
          for (const CallSiteId& site : snapshot_.peak_callstacks[position_].first.calls) name(functions, site.function);
        }
        if (position_ == count) {
          position_ = 0;
          stage_ = Stage::NameOthers;
        }
        break;
      }
      case Stage::NameOthers: {
        const std::size_t end = std::min(also_named_.size(), position_ + kNamesPerUnit);
        for (; position_ < end; ++position_) name(functions, also_named_[position_]);
        if (position_ == also_named_.size()) {
          also_named_ = {};
          stage_ = Stage::Done;
        }
        break;
      }
      case Stage::Done:
        // Further calls after completion change nothing and return true.
        break;
    }
  } while (stage_ != Stage::Done && Clock::now() < deadline);
  return stage_ == Stage::Done;
}

void AllocationTrackerCore::reset(std::string result_path) {
  live_allocations_.clear();
  // The table it pointed to has just been destroyed.
  cached_table_ = nullptr;
  detached_.clear();
  live_anon_mappings_.clear();
  live_anon_mappings_.emplace(ProcessUid{0}, RangeMap<CallstackId>());
  // Every id stays valid, so every id keeps an entry.
  current_memory_usage_ = UsageList(current_memory_usage_.size());
  // An empty list sums to zero, which matches the zeroed peak total that validate compares it
  // with.
  peak_memory_usage_ = UsageList();
  current_allocated_bytes_ = 0;
  peak_allocated_bytes_ = 0;
  result_path_ = std::move(result_path);
  validate();
}

void AllocationTrackerCore::validate() const {
  // Growth does not update the peak by itself, so check_if_new_peak has to run after the last
  // growth for this to hold.
  QB_ASSERT(peak_allocated_bytes_ >= current_allocated_bytes_,
            support::wording::PEAK_BELOW_CURRENT);

  // Recounts from the records themselves, in address tables, mappings and detached records, so it
  // walks everything live and costs time in proportion.
  std::uint64_t live = 0;
  for (const auto& [process, table] : live_allocations_) {
    for (const auto& [address, record] : table) live = checked_add(live, record.size());
  }
  for (const auto& [process, mappings] : live_anon_mappings_) live = checked_add(live, mappings.size());
  for (const Detached& d : detached_) live = checked_add(live, d.bytes);
  QB_ASSERT(live == current_allocated_bytes_, "{} != {}", live, current_allocated_bytes_);

  QB_ASSERT(sum_of(current_memory_usage_) == current_allocated_bytes_,
            support::wording::CURRENT_USAGE_SUM);
  QB_ASSERT(sum_of(peak_memory_usage_) == peak_allocated_bytes_,
            support::wording::PEAK_USAGE_SUM);
}

}  // namespace quillbeam::memtrack
