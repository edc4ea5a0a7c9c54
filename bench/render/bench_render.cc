// How long the report's flame graphs take: folded stacks of depth 40, rendered with the
// report's settings (get_flamegraph, post-processing on) and with nothing left out.
// Prints the median wall time and the SVG size per workload; never asserts a time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "render/flamegraph.h"
#include "render/flamegraph_renderer.h"

namespace {

using namespace quillbeam::render;

// Stacks share their outer frames (few choices near the root) and differ further in, as
// real programs do.
std::vector<std::string> make_lines(std::size_t count, std::size_t depth, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> lines;
  lines.reserve(count);
  for (std::size_t n = 0; n < count; ++n) {
    std::string line;
    for (std::size_t d = 0; d < depth; ++d) {
      const std::size_t choices = d < 6 ? 3 : 40;
      if (d != 0) line.push_back(';');
      fmt::format_to(std::back_inserter(line), "pkg/module_{}.py:{} (function_{}_{})", d, 10 + d,
                     d, rng() % choices);
    }
    fmt::format_to(std::back_inserter(line), " {}", 1 + rng() % 100'000);
    lines.push_back(std::move(line));
  }
  return lines;
}

template <class F>
void measure(const char* name, std::size_t lines, int runs, F&& render) {
  // Wall time and this thread's CPU time: on a shared machine the second says what the
  // code costs, the first what waiting for a core added.
  std::vector<double> seconds, cpu;
  std::size_t size = 0;
  const auto cpu_now = [] {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
  };
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_now();
    size = render();
    cpu.push_back(cpu_now() - cpu_start);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  std::sort(cpu.begin(), cpu.end());
  const double median = seconds[seconds.size() / 2];
  fmt::print("{:<34} {:>7} lines  median {:8.4f} s wall {:8.4f} s cpu  ({:6.2f} us/line)  svg {:>11} bytes\n", name,
             lines, median, cpu[cpu.size() / 2], cpu[cpu.size() / 2] / lines * 1e6, size);
}

}  // namespace

int main() {
  fmt::print("flame graph rendering, stacks of depth 40\n");
  for (std::size_t count : {10'000u, 100'000u}) {
    const auto lines = make_lines(count, 40, 42);
    const int runs = count > 10'000 ? 5 : 11;
    measure("get_flamegraph (report settings)", count, runs, [&] {
      auto svg = get_flamegraph(lines, false, "Runtime flamegraph", std::string("subtitle"), "samples", true);
      return svg ? svg->size() : 0;
    });
    measure("get_flamegraph, reversed", count, runs, [&] {
      auto svg = get_flamegraph(lines, true, "Runtime flamegraph", std::string("subtitle"), "samples", true);
      return svg ? svg->size() : 0;
    });
    FlamegraphOptions everything;
    everything.min_width_percent = 0;
    measure("renderer, every frame drawn", count, count > 10'000 ? 3 : 5, [&] {
      auto rendered = render_flamegraph(std::span<const std::string>(lines), everything);
      return rendered ? rendered->svg.size() : 0;
    });
  }
  return 0;
}
