// Every way a program can get, grow, shrink, move and give back memory, run through the
// interposed functions on a tracked thread, with the reports applied by a real state
// thread: the live total must say what the program holds at each step, and come back to
// where it started once everything is given back.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "state/process_role.h"
#include "state/update_state.h"
#include "support/tracking_gate.h"

namespace quillbeam::intercept {
namespace {

constexpr std::uint64_t MiB = 1 << 20;

// Called through volatile pointers so the compiler cannot fold a pair away.
void* (*volatile MALLOC)(size_t) = &std::malloc;
void* (*volatile CALLOC)(size_t, size_t) = &std::calloc;
void* (*volatile REALLOC)(void*, size_t) = &std::realloc;
void* (*volatile REALLOCARRAY)(void*, size_t, size_t) = &::reallocarray;
void* (*volatile MEMALIGN)(size_t, size_t) = &::memalign;
void* (*volatile VALLOC)(size_t) = &::valloc;
void* (*volatile PVALLOC)(size_t) = &::pvalloc;
int (*volatile POSIX_MEMALIGN)(void**, size_t, size_t) = &::posix_memalign;
void (*volatile FREE)(void*) = &std::free;

constexpr state::CallstackFingerprint kFingerprint{0x5eed, 0xf00d};

state::CallstackFingerprint fixed_fingerprint(const support::NoTracking& guard) {
  static bool registered = false;
  if (!registered) {
    registered = true;
    state::UPDATE_STATE.register_callstack(guard, kFingerprint, memtrack::Callstack());
  }
  return kFingerprint;
}

std::uint64_t live_bytes() {
  support::NoTracking guard;
  auto memory = state::UPDATE_STATE.get_current_allocated_memory(guard);
  return memory ? memory->current_bytes : UINT64_MAX;
}

// One step's outcome, checked once the tracked thread is done (a failing check allocates).
struct Observation {
  std::string what;
  std::uint64_t expected;
  std::uint64_t actual;
};

class Shapes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool started = false;
    if (started) return;
    started = true;
    state::set_fingerprint_provider(&fixed_fingerprint);
    state::UPDATE_STATE.start_thread(state::ProcessRole{});
  }

  // Runs `body` on a fresh tracked thread; `expect(what, bytes)` records the live total
  // against what the program holds beyond the start of the case.
  void run(const std::function<void(const std::function<void(const char*, std::uint64_t)>&)>& body) {
    observations.clear();
    observations.reserve(64);
    std::thread thread([&] {
      // Threads start tracked on their own once a state thread runs.
    if (support::should_not_track_counter() == support::kTrackingNeverEnabled) support::enable_tracking_on_thread_start();
      const std::uint64_t start = live_bytes();
      auto expect = [&](const char* what, std::uint64_t bytes) {
        observations.push_back({what, bytes, live_bytes() - start});
      };
      body(expect);
      expect("everything given back", 0);
    });
    thread.join();
    for (const Observation& o : observations) EXPECT_EQ(o.actual, o.expected) << o.what;
  }

  std::vector<Observation> observations;
};

void counter(std::uint64_t bytes) { support::set_untracked_memory(bytes); }

TEST_F(Shapes, AllocationEntryPoints) {
  run([](auto& expect) {
    counter(0);
    void* m = MALLOC(2 * MiB);
    expect("malloc of 2 MiB", 2 * MiB);
    counter(0);
    void* c = CALLOC(3, MiB);
    expect("calloc of 3 MiB", 5 * MiB);
    counter(0);
    void* a = MEMALIGN(64, MiB);
    expect("memalign", 6 * MiB);
    counter(0);
    void* v = VALLOC(MiB + 1);
    expect("valloc", 7 * MiB + 1);
    counter(0);
    void* pv = PVALLOC(MiB + 1);  // rounded up to whole pages
    expect("pvalloc counts its whole pages", 8 * MiB + 4097);
    counter(0);
    void* pm = nullptr;
    POSIX_MEMALIGN(&pm, 4096, MiB);
    expect("posix_memalign", 9 * MiB + 4097);
    for (void* p : {m, c, a, v, pv, pm}) FREE(p);
    counter(MiB - 10);
    void* small = MALLOC(100);  // the request that crosses the threshold carries the count
    bool aligned = reinterpret_cast<std::uintptr_t>(small) % 4096 == 0;
    expect("small sampled block is page aligned", aligned ? MiB + 90 : 0);
    FREE(small);
  });
}

TEST_F(Shapes, Growth) {
  run([](auto& expect) {
    counter(0);
    void* fresh = REALLOC(nullptr, 2 * MiB);
    expect("realloc of null is malloc", 2 * MiB);
    FREE(fresh);

    counter(0);
    void* p = MALLOC(100);
    const std::uint64_t usable = malloc_usable_size(p);
    p = REALLOC(p, 3 * MiB);
    expect("a small block grown by a sample carries the count", 100 + 3 * MiB - usable);
    FREE(p);

    counter(0);
    p = MALLOC(2 * MiB);
    std::uint64_t before = malloc_usable_size(p);
    p = REALLOC(p, 2 * MiB + MiB / 2);
    expect("growth below the threshold leaves the record as it was", 2 * MiB);
    std::uint64_t counted = support::get_untracked_memory();
    before = malloc_usable_size(p);
    p = REALLOC(p, 4 * MiB);
    expect("growth that reaches the threshold adds everything counted", 2 * MiB + counted + 4 * MiB - before);
    FREE(p);

    counter(0);
    p = REALLOCARRAY(nullptr, 1024, 2048);
    expect("reallocarray", 2 * MiB);
    before = malloc_usable_size(p);
    p = REALLOCARRAY(p, 1024, 4096);
    expect("reallocarray growth", 2 * MiB + 4 * MiB - before);
    FREE(p);

    counter(0);
    void* aligned = nullptr;
    POSIX_MEMALIGN(&aligned, 64, 2 * MiB);
    before = malloc_usable_size(aligned);
    aligned = REALLOC(aligned, 5 * MiB);
    expect("aligned block grown", 5 * MiB + 2 * MiB - before);
    FREE(aligned);

    // A small sampled (page-aligned) block grown without a sample must stay one free
    // recognises, or its record would outlive it.
    counter(MiB - 10);
    p = MALLOC(100);
    counter(0);
    p = REALLOC(p, 200 * 1024);
    expect("small sampled block grown unsampled", MiB + 90);
    FREE(p);
  });
}

TEST_F(Shapes, ShrinkMoveAndRelease) {
  run([](auto& expect) {
    counter(0);
    void* p = MALLOC(4 * MiB);
    std::uint64_t before = malloc_usable_size(p);
    p = REALLOC(p, MiB + 100);
    std::uint64_t after = malloc_usable_size(p);
    // The released tail leaves; the sample (what was asked for, a little less than the
    // block) never falls below its share of what is left.
    expect("shrunk: the released tail leaves",
           std::max(4 * MiB - std::min<std::uint64_t>(4 * MiB, before - after), 4 * MiB * after / before));
    FREE(p);

    counter(0);
    p = MALLOC(4 * MiB);
    before = malloc_usable_size(p);
    p = REALLOC(p, 1000);
    after = malloc_usable_size(p);
    expect("shrunk below the large size: still found by free",
           std::max(4 * MiB - std::min<std::uint64_t>(4 * MiB, before - after), 4 * MiB * after / before));
    FREE(p);

    counter(0);
    p = MALLOC(3 * MiB);
    void* released = REALLOC(p, 0);
    expect("realloc to zero frees", 0);
    FREE(released);

    // Keep growing (and moving) one block among others that pin the heap: every step is
    // sampled, and the record follows the block.
    counter(0);
    p = MALLOC(MiB + 16);
    std::uint64_t held = MiB + 16;
    std::vector<void*> pins;
    pins.reserve(32);
    for (int i = 0; i < 8; ++i) {
      counter(0);
      before = malloc_usable_size(p);
      const std::size_t size = (3 + 2 * i) * MiB;
      p = REALLOC(p, size);
      held += size - before;
      pins.push_back(std::malloc(64));
    }
    expect("moved many times, one record", held);
    FREE(p);
    for (void* pin : pins) std::free(pin);
  });
}

TEST_F(Shapes, FailedRequestsRecordNothing) {
  run([](auto& expect) {
    counter(1000);
    void* huge = MALLOC(std::size_t{1} << 60);
    const std::uint64_t after_malloc = support::get_untracked_memory();
    void* overflow = CALLOC(SIZE_MAX / 2, 4);
    void* aligned = MEMALIGN(4096, std::size_t{1} << 60);
    // The last field says whether the requests failed as they must (0) or not (1 MiB).
    expect("failed requests", huge == nullptr && overflow == nullptr && aligned == nullptr ? 0 : MiB);
    expect("the count of what was really allocated stays", after_malloc == 1000 ? 0 : MiB);

    counter(0);
    void* p = MALLOC(2 * MiB);
    void* grown = REALLOC(p, std::size_t{1} << 60);
    expect("a failed realloc leaves the block as it was", grown == nullptr ? 2 * MiB : 0);
    errno = 0;
    void* array = REALLOCARRAY(p, SIZE_MAX / 2, 4);
    expect("reallocarray overflow", array == nullptr && errno == ENOMEM ? 2 * MiB : 1);
    FREE(p);
  });
}

TEST_F(Shapes, RemappedMappings) {
  run([](auto& expect) {
    void* m = ::mmap(nullptr, MiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    expect("anonymous mapping", MiB);
    void* grown = ::mremap(m, MiB, 4 * MiB, MREMAP_MAYMOVE);
    expect("grown by mremap", grown == MAP_FAILED ? 0 : 4 * MiB);
    void* shrunk = ::mremap(grown, 4 * MiB, 2 * MiB, 0);
    expect("shrunk by mremap", shrunk == grown ? 2 * MiB : 0);
    void* failed = ::mremap(shrunk, 2 * MiB, 64 * MiB, 0);  // cannot grow in place here: fails
    expect("a failed mremap keeps the mapping", failed == MAP_FAILED ? 2 * MiB : failed == shrunk ? 64 * MiB : 0);
    ::munmap(failed == MAP_FAILED ? shrunk : failed, failed == MAP_FAILED ? 2 * MiB : 64 * MiB);
  });
}

}  // namespace
}  // namespace quillbeam::intercept
