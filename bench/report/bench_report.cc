// The end of a big job, as the library does it: the state thread holds 10,000 distinct
// callstacks at the peak, the sampler 64 threads over 20 s (425 slices of 47 ms); the
// snapshot is taken and the report written to a directory. Meanwhile a probe asks the
// state thread for its status every millisecond, which shows how long it stalls.
//
//   bench_report [--seconds S] [--threads N] [--callstacks N] [--keep DIR] [--work DIR]
//
// Prints: time from job end to the report on disk, the probe's longest and median wait,
// the snapshot's size, and the process's peak RSS while the report was written (above
// what it held before). Never asserts a time. With --keep, the report is moved to DIR
// afterwards. The input is seeded, but the report names the source files it read, and
// their fresh temporary directory changes names and colours from run to run: with --work
// they are written to DIR instead (made, and removed at the end), so two builds' reports
// can be compared file by file (all but the page's times).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "output/directory_writer.h"
#include "perf/performance_tracker.h"
#include "report/write_report.h"
#include "snapshot/job_snapshot.h"
#include "state/process_role.h"
#include "state/update_state.h"
#include "support/tracking_gate.h"

namespace {
using namespace quillbeam;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDepth = 24;
constexpr std::size_t kFiles = 200;
constexpr std::size_t kLinesPerFile = 300;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

// Function f lives in file f % kFiles at line 1 + f % kLinesPerFile.
memtrack::FunctionId function(std::size_t f) { return memtrack::FunctionId(1000 + f); }

memtrack::Callstack callstack(std::mt19937_64& rng, std::size_t functions) {
  std::vector<memtrack::CallSiteId> calls;
  for (std::size_t d = 0; d < kDepth; ++d) {
    // Few choices near the root, many further in, as in real programs.
    std::size_t f = d < 4 ? d * 3 + rng() % 3 : rng() % functions;
    calls.emplace_back(function(f), static_cast<std::uint16_t>(1 + (f + d) % kLinesPerFile));
  }
  return memtrack::Callstack::from_vec(std::move(calls));
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  std::size_t threads = 64;
  std::size_t callstacks = 10'000;
  const char* keep = nullptr;
  const char* fixed_work = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--callstacks") == 0) callstacks = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--keep") == 0) keep = argv[i + 1];
    if (std::strcmp(argv[i], "--work") == 0) fixed_work = argv[i + 1];
  }
  const std::size_t functions = 2'000;
  const auto slices = static_cast<std::size_t>(seconds * 1000 / 47);

  char pattern[] = "/tmp/quillbeam-bench-report-XXXXXX";
  fs::path work;
  if (fixed_work != nullptr) {
    work = fs::absolute(fixed_work);
    std::error_code made;
    if (!fs::create_directories(work, made) && (made || !fs::is_empty(work))) {
      std::fprintf(stderr, "bench_report: %s must be a new or empty directory\n", fixed_work);
      return 1;
    }
  } else {
    if (::mkdtemp(pattern) == nullptr) return 1;
    work = pattern;
  }
  for (std::size_t file = 0; file < kFiles; ++file) {
    std::ofstream out(work / fmt::format("module_{}.py", file));
    for (std::size_t line = 1; line <= kLinesPerFile; ++line) out << "    value = compute(value, " << line << ")  # work\n";
  }

  support::enable_tracking_on_thread_start();
  support::NoTracking guard;
  auto& handle = *new state::SendToStateThread();
  handle.start_thread(state::ProcessRole{});

  std::mt19937_64 rng(7);
  for (std::size_t f = 0; f < functions; ++f) {
    handle.register_function(guard, function(f), (work / fmt::format("module_{}.py", f % kFiles)).string(),
                             fmt::format("function_{}", f));
  }
  for (std::size_t c = 0; c < callstacks; ++c) {
    state::CallstackFingerprint fingerprint{c + 1, c + 7};
    handle.register_callstack(guard, fingerprint, callstack(rng, functions));
    handle.try_send(guard, state::AddAllocationCommand{{1}, fingerprint, 0x10000 + c * 4096, 4096 + (rng() % 64) * 4096});
  }

  perf::PerformanceTrackerInner sampler;
  std::vector<memtrack::Callstack> thread_stacks;
  for (std::size_t t = 0; t < threads; ++t) thread_stacks.push_back(callstack(rng, functions));
  for (std::size_t slice = 0; slice < slices; ++slice) {
    perf::ProcessPerformanceSample sample;
    sample.pid = 4242;
    for (std::size_t t = 0; t < threads; ++t) {
      if (rng() % 8 == 0) thread_stacks[t] = callstack(rng, functions);
      sample.python_thread_callstacks.push_back(
          {t + 1, thread_stacks[t], rng() % 3 ? perf::ThreadStatus::Running : perf::ThreadStatus::Waiting});
    }
    sample.native_threads[function(1)] = {static_cast<float>(rng() % 4), 1, 0, 0};
    sampler.add_samples({std::move(sample)});
  }
  // Everything above has reached the tracker.
  (void)handle.get_current_allocated_memory(guard);

  std::atomic<bool> probing{true};
  std::vector<double> waits;
  // When the longest wait began: before job end (negative), during the state thread's
  // copy, or while the report was written.
  std::atomic<Clock::time_point> job_end_at{Clock::time_point::max()};
  double longest_asked_ms = 0;
  std::thread probe([&] {
    support::NoTracking probe_guard;
    double longest = -1;
    while (probing.load()) {
      auto asked = Clock::now();
      (void)handle.get_current_allocated_memory(probe_guard);
      waits.push_back(ms_since(asked));
      if (waits.back() > longest && job_end_at.load() != Clock::time_point::max()) {
        longest = waits.back();
        longest_asked_ms = std::chrono::duration<double, std::milli>(asked - job_end_at.load()).count();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const std::uint64_t rss_before = status_kib("VmRSS:");
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // restarts the peak RSS count
  const auto job_end = Clock::now();
  job_end_at.store(job_end);
  perf::PerformanceSnapshot performance = sampler.take_snapshot();
  auto ids = performance.function_ids();
  const auto asked = Clock::now();
  auto memory = handle.snapshot(guard, std::move(ids));
  const double state_ms = ms_since(asked);
  if (!memory) return 1;
  snapshot::JobSnapshot job{std::move(*memory), std::move(performance)};
  const double snapshot_ms = ms_since(job_end);
  const std::size_t snapshot_bytes = job.approximate_bytes();
  auto writer = output::DirectoryWriter::create(work / "report");
  if (!writer) return 1;
  report::SystemFacts facts;
  auto written = report::write_report(job, *writer, "bench", std::chrono::system_clock::now(), facts);
  if (!written || !std::move(*writer).commit()) {
    std::fprintf(stderr, "bench_report: writing failed\n");
    return 1;
  }
  const double total_ms = ms_since(job_end);
  const std::uint64_t peak = status_kib("VmHWM:");
  probing.store(false);
  probe.join();

  std::uintmax_t on_disk = 0;
  for (const auto& entry : fs::recursive_directory_iterator(work / "report")) {
    if (entry.is_regular_file()) on_disk += entry.file_size();
  }
  std::sort(waits.begin(), waits.end());
  std::printf("report: %zu callstacks at the peak, %zu threads sampled for %.0f s (%zu slices)\n", callstacks, threads,
              seconds, slices);
  std::printf("report: job end to report on disk %.0f ms (snapshot %.1f ms, of which the state thread's copy %.1f ms), "
              "%.1f MiB on disk\n", total_ms, snapshot_ms, state_ms, on_disk / 1048576.0);
  std::printf("report: state thread answered %zu probes, longest wait %.2f ms (asked %.1f ms after job end), "
              "median %.3f ms\n", waits.size(), waits.empty() ? 0.0 : waits.back(), longest_asked_ms,
              waits.empty() ? 0.0 : waits[waits.size() / 2]);
  std::printf("report: snapshot %.1f MiB; peak RSS while writing %.1f MiB, %.1f MiB above before (%.1fx the snapshot)\n",
              snapshot_bytes / 1048576.0, peak / 1024.0, (peak > rss_before ? peak - rss_before : 0) / 1024.0,
              (peak > rss_before ? peak - rss_before : 0) * 1024.0 / static_cast<double>(snapshot_bytes));
  if (keep != nullptr) {
    std::error_code moved;
    fs::rename(work / "report", keep, moved);
    if (moved) std::fprintf(stderr, "bench_report: cannot keep the report in %s: %s\n", keep, moved.message().c_str());
  }
  fs::remove_all(work);
  return 0;
}
