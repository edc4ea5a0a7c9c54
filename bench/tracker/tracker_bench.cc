// The allocation tracker's two costs that matter: the add/free pairs of a busy program,
// and what a new memory peak costs as the number of distinct callstacks grows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "memtrack/hashing_function_locations.h"
#include "memtrack/tracker.h"
#include "support/persistent_vector.h"

namespace quillbeam::memtrack {
namespace {

using Tracker = AllocationTracker<HashingFunctionLocations>;

std::vector<CallstackId> intern_callstacks(Tracker& tracker, std::size_t count) {
  std::vector<CallstackId> ids;
  ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<CallSiteId> calls;
    for (std::uint64_t depth = 0; depth < 8; ++depth) {
      calls.emplace_back(FunctionId(depth * 1000 + i % 997), static_cast<std::uint16_t>(i / 997 + depth));
    }
    ids.push_back(tracker.get_callstack_id(Callstack::from_vec(std::move(calls))));
  }
  return ids;
}

// A small, fast generator: the benchmark must measure the tracker, not the dice.
struct XorShift {
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// 10,000 callstacks and 1,000,000 live allocations; each iteration frees the oldest live
// allocation and adds a new one, as a program in steady state does.
void BM_AddFreePairs(benchmark::State& state) {
  constexpr std::size_t kCallstacks = 10000;
  constexpr std::size_t kLive = 1000000;
  Tracker tracker("quillbeam-result", HashingFunctionLocations());
  auto ids = intern_callstacks(tracker, kCallstacks);
  const ProcessUid process{4242};
  XorShift dice;
  std::vector<std::uint64_t> live(kLive);
  std::uint64_t next_address = 0x7f0000000000;
  for (std::size_t i = 0; i < kLive; ++i) {
    live[i] = next_address;
    next_address += 4096 + (dice.next() & 0xff0);
    tracker.add_allocation(process, live[i], 1 + (dice.next() & 0xffff), ids[dice.next() % kCallstacks]);
  }
  std::size_t oldest = 0;
  for (auto _ : state) {
    auto freed = tracker.free_allocation(process, live[oldest]);
    benchmark::DoNotOptimize(freed);
    live[oldest] = next_address;
    next_address += 4096 + (dice.next() & 0xff0);
    std::uint64_t r = dice.next();
    tracker.add_allocation(process, live[oldest], 1 + (r & 0xffff), ids[(r >> 20) % kCallstacks]);
    if (++oldest == kLive) oldest = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["pairs_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddFreePairs)->Unit(benchmark::kNanosecond);

// Every iteration is a new peak followed by one update: the peak check finds the total
// above the peak and copies the usage list; the mapping that follows must unshare the
// chunk it touches. (Mappings rather than heap allocations keep a growing address table
// out of the figure.) With a flat list the copy grows with the number of callstacks; with
// the persistent list it must not.
void BM_NewPeakThenUpdate(benchmark::State& state) {
  const auto callstacks = static_cast<std::size_t>(state.range(0));
  Tracker tracker("quillbeam-result", HashingFunctionLocations());
  auto ids = intern_callstacks(tracker, callstacks);
  const ProcessUid process{4242};
  XorShift dice;
  std::uint64_t address = 0x7f0000000000;
  for (CallstackId id : ids) tracker.add_allocation(process, address += 64, 100, id);
  for (auto _ : state) {
    tracker.check_if_new_peak();
    tracker.add_anon_mmap(process, address += 4096, 4096, ids[dice.next() % callstacks]);
  }
  state.counters["callstacks"] = static_cast<double>(callstacks);
}
BENCHMARK(BM_NewPeakThenUpdate)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kNanosecond);

// The same step on the usage list alone: copy at the peak, then one write.
void BM_UsageListCopyThenWrite(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  support::PersistentVector<std::uint64_t> current(length);
  support::PersistentVector<std::uint64_t> peak;
  XorShift dice;
  for (auto _ : state) {
    peak = current;
    current.mutable_at(dice.next() % length) += 1;
  }
  benchmark::DoNotOptimize(peak.size());
}
BENCHMARK(BM_UsageListCopyThenWrite)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kNanosecond);

// For comparison: what a plain vector copy at each peak would cost.
void BM_FlatListCopyThenWrite(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint64_t> current(length);
  std::vector<std::uint64_t> peak;
  XorShift dice;
  for (auto _ : state) {
    peak = current;
    current[dice.next() % length] += 1;
  }
  benchmark::DoNotOptimize(peak.data());
}
BENCHMARK(BM_FlatListCopyThenWrite)->Arg(1000)->Arg(1000000)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace quillbeam::memtrack

BENCHMARK_MAIN();
