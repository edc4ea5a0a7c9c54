// malloc/free throughput: the cost the interposed allocator adds to every allocation
// a profiled program makes. Built twice from this file:
//   malloc_bench          links nothing of ours; run plain, or with the library preloaded
//                         (then it measures the untracked path: this thread never enables
//                         tracking, so every call goes straight to the C library);
//   malloc_bench_tracked  links the interposed allocator into the executable and enables
//                         tracking on the main thread, so it measures the tracked path.
//                         About one allocation per MiB is sampled and reported; with no
//                         state thread running those reports go nowhere, which is fine
//                         here: what matters is the per-call cost of the common path.
//
// Usage: malloc_bench [pairs-per-round] [rounds]
// Prints one line per round and a summary line with "median <x> ns/pair" (wall clock) and
// "cpu median <y> ns/pair" (thread CPU time), which bench/run.py reads.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <time.h>
#include <vector>

#ifdef QUILLBEAM_BENCH_TRACKED
#include "support/tracking_gate.h"
#endif

namespace {

// Live blocks kept in a ring, so each pair frees a block allocated a while ago rather
// than the one it just got: closer to a real program than malloc-then-free-at-once,
// which would only ever exercise the allocator's most recently freed chunk.
constexpr std::size_t kRing = 512;
constexpr std::size_t kPattern = 1 << 16;

// Sizes from 16 B to 64 KiB, log-uniform so small requests dominate the count (as they
// do in an interpreter) while the large ones still dominate the bytes. A fixed LCG seed
// makes every run and both executables see the same sequence.
std::vector<std::uint32_t> size_pattern() {
  std::vector<std::uint32_t> sizes(kPattern);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (auto& s : sizes) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    unsigned shift = 4 + static_cast<unsigned>((state >> 33) % 13);   // 2^4 .. 2^16
    std::uint64_t base = std::uint64_t{1} << shift;
    std::uint64_t size = base + ((state >> 17) % base);                  // [2^k, 2^(k+1))
    s = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 65536));
  }
  return sizes;
}

void* ring[kRing];

struct RoundTime {
  double wall_ns;  // per pair, steady clock
  double cpu_ns;   // per pair, this thread's CPU time: what a busy shared machine disturbs least
};

double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

RoundTime run_round(const std::vector<std::uint32_t>& sizes, std::size_t pairs) {
  auto start = std::chrono::steady_clock::now();
  double cpu_start = thread_cpu_ns();
  for (std::size_t i = 0; i < pairs; ++i) {
    std::size_t slot = i % kRing;
    std::free(ring[slot]);
    std::uint32_t size = sizes[i % kPattern];
    auto* block = static_cast<unsigned char*>(std::malloc(size));
    if (block == nullptr) {
      std::fprintf(stderr, "malloc(%u) failed\n", size);
      std::exit(1);
    }
    // Touch the block so neither the compiler nor the allocator can treat it as unused.
    block[0] = static_cast<unsigned char>(i);
    block[size - 1] = static_cast<unsigned char>(i >> 8);
    ring[slot] = block;
  }
  double cpu_stop = thread_cpu_ns();
  auto stop = std::chrono::steady_clock::now();
  double n = static_cast<double>(pairs);
  return {std::chrono::duration<double, std::nano>(stop - start).count() / n, (cpu_stop - cpu_start) / n};
}

}  // namespace

int main(int argc, char** argv) {
#ifdef QUILLBEAM_BENCH_TRACKED
  quillbeam::support::enable_tracking_on_thread_start();
  const char* mode = "tracked";
#else
  const char* mode = "plain-or-preloaded";
#endif
  std::size_t pairs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (pairs == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [pairs-per-round] [rounds]\n", argv[0]);
    return 2;
  }
  const auto sizes = size_pattern();

  // Without this the C library hands the top of the heap back to the kernel whenever a
  // large block at the top is freed, and the next round of growth pays page faults: the
  // figure then measures the kernel (and jitters by tens of percent) instead of the
  // per-call cost of the allocator, which is what the comparison is about.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);

  // One untimed round warms the heap up to its steady state.
  run_round(sizes, std::min<std::size_t>(pairs, 1'000'000));
  std::vector<double> wall, cpu;
  for (int r = 0; r < rounds; ++r) {
    RoundTime t = run_round(sizes, pairs);
    wall.push_back(t.wall_ns);
    cpu.push_back(t.cpu_ns);
    std::printf("round %d: %.2f ns/pair (cpu %.2f ns/pair)\n", r + 1, t.wall_ns, t.cpu_ns);
  }
  for (auto*& block : ring) {
    std::free(block);
    block = nullptr;
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("%s: %zu pairs x %d rounds, best %.2f ns/pair, median %.2f ns/pair (cpu median %.2f ns/pair)\n",
              mode, pairs, rounds, wall.front(), wall[wall.size() / 2], cpu[cpu.size() / 2]);
  return 0;
}
