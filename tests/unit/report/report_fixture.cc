// report_fixture DIR: writes a complete report into DIR (created when missing) the way a
// finished job does, through the encrypted archive and unpacking, with a tracker holding a
// few allocations and a stand-in for the performance tracker that draws two processes'
// timelines, one native-thread chart and the run-time flame graphs. The job id is hostile
// on purpose: the page must show it as text.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "archive/archiver_v1.h"
#include "archive/combo_key.h"
#include "archive/unpack.h"
#include "render/flamegraph.h"
#include "render/line_chart.h"
#include "render/time_axis.h"
#include "report/write_report.h"
#include "state/tracking_command.h"

namespace {

using namespace quillbeam;
namespace fs = std::filesystem;

// Holds angle brackets, an ampersand and both kinds of quote, the characters that HTML escaping
// has to turn into entities.
constexpr std::string_view JOB_ID = "nightly <script>alert('pwned')</script> & \"co\"";
constexpr std::uint64_t MIB = 1048576;

// The line numbers of this text matter, because the stacks in run() and the frames in
// thread_samples() point into it: 17 is the call of main(), 12 to 14 are the three steps inside
// main, 4 is in load_data and 8 in build_index. Adding or removing a line means changing those
// numbers too.
const char* JOB_SOURCE = R"(import numpy as np

def load_data(path):
    rows = [line.split(";") for line in open(path)]
    return rows

def build_index(rows):
    index = {row[0]: row for row in rows}
    return index

def main():
    rows = load_data("input.csv")
    index = build_index(rows)
    matrix = np.zeros((4096, 4096))
    return index, matrix

main()
)";

// Joins drawing and storing: a failed render is returned before the archiver is touched, so
// callers have one result to check.
Result<void> add(report::ReportOutput& archiver, std::string_view name, Result<std::string> contents) {
  if (!contents) return support::fail(contents.error());
  return archiver.add_file(name, *contents);
}

// Folded stacks of a thread's samples in time order, runs of equal stacks.
std::vector<std::string> thread_samples(unsigned seed, std::string_view thread_root) {
  // Output is repeatable: the standard fixes what mt19937 yields for a seed, and the remainders
  // below avoid the distributions, which may differ between libraries. The same seed therefore
  // gives a thread the same samples in its timeline as in the flame graphs.
  std::mt19937 rng(seed);
  const std::vector<std::string> frames = {"job.py:12 (main)", "job.py:4 (load_data)", "job.py:8 (build_index)",
                                           "json/decoder.py:337 (decode)", "numpy/core/numeric.py:204 (zeros)"};
  const std::vector<std::string> statuses = {"\xE2\x9E\xA4 CPU \xE2\x9E\xA4", "\xE2\xA7\x97 Waiting \xE2\xA7\x97"};
  std::vector<std::string> lines;
  // The length is tested only between runs. A run of at most 25 may start at 299 lines, so the
  // result has 300 to 324.
  while (lines.size() < 300) {
    std::string stack(thread_root);
    const std::size_t depth = 1 + rng() % 3;
    for (std::size_t i = 0; i < depth; ++i) stack += ";" + frames[rng() % frames.size()];
    stack += ";" + statuses[rng() % statuses.size()];
    const std::size_t run = 1 + rng() % 25;
    for (std::size_t i = 0; i < run; ++i) lines.push_back(stack + " 1");
  }
  return lines;
}

// Handed to write_report() as the step that supplies performance data. It stores its files through
// the archiver and returns the page's entries, whose file names must match the names stored here.
Result<std::vector<report::TimelineHTMLElement>> fake_performance(report::ReportOutput& archiver) {
  std::vector<std::string> all;
  for (unsigned seed : {1u, 2u, 3u}) {
    for (auto& line : thread_samples(seed, "job.py:1 (<module>)")) all.push_back(std::move(line));
  }
  std::string prof;
  for (const auto& line : all) prof += line + "\n";
  if (auto r = archiver.add_file("performance.prof", prof); !r) return support::fail(r.error());
  const std::optional<std::string> subtitle{
      "\xE2\x9F\xB2 Left/right order has no semantic meaning in this graph \xE2\x9F\xB2"};
  for (bool reversed : {false, true}) {
    auto svg = render::get_flamegraph(all, reversed, "Runtime flamegraph", subtitle, "samples", true);
    if (auto r = add(archiver, reversed ? "performance-reversed.svg" : "performance.svg", std::move(svg)); !r) {
      return support::fail(r.error());
    }
  }

  render::TimeAxis axis;
  // The last of the eleven labels is 10 * 1.4 = 14.000s, in keeping with the 14 seconds run()
  // gives the job.
  for (std::size_t i = 0; i < render::TIME_AXIS_TICKS; ++i) axis.labels.push_back(fmt::format("{:.3f}s", i * 1.4));
  if (auto r = add(archiver, "performance/timeline_axis.svg", render::time_axis(axis)); !r) {
    return support::fail(r.error());
  }

  render::FlamegraphOptions timeline;
  timeline.title = "";
  timeline.flame_chart = true;
  // Sorting would gather equal stacks by name and lose the sequence of runs that makes this a
  // timeline.
  timeline.sort_lines = false;
  timeline.flat_background = "#fcfcfc";
  timeline.min_width_percent = 0.0;
  for (unsigned thread = 1; thread <= 3; ++thread) {
    auto svg = render::get_flamegraph_with_options(thread_samples(thread, "job.py:1 (<module>)"), true, timeline,
                                                   std::nullopt);
    if (auto r = add(archiver, fmt::format("performance/thread-{}.svg", thread), std::move(svg)); !r) {
      return support::fail(r.error());
    }
  }

  render::LineChartSpec chart;
  chart.grid.label_area_left = 40;
  chart.grid.margin_top = 10;
  chart.grid.margin_bottom = 10;
  chart.grid.x = {0, 20};
  chart.grid.y = {0, 4};
  chart.mesh.y_description = "threads";
  std::vector<std::pair<double, double>> running, waiting;
  for (int i = 0; i <= 20; ++i) {
    // Integer division raises the count by one every three points, and the remainder wraps it
    // after 4. Waiting is what is left of 4, so the two always sum to 4: i = 9 gives 3 and 1, i =
    // 15 gives 0 and 4.
    running.emplace_back(i, (i / 3) % 5);
    waiting.emplace_back(i, 4 - (i / 3) % 5);
  }
  chart.series.push_back({running, render::Rgb{178, 178, 255}, "CPU", render::LegendRectangle{}});
  chart.series.push_back({waiting, render::Rgb{255, 178, 100}, "Waiting", render::LegendRectangle{}});
  chart.legend = render::ChartLegend{};
  if (auto r = add(archiver, "performance/nativethreads-1.svg", render::line_chart(chart)); !r) {
    return support::fail(r.error());
  }
  if (auto r = archiver.add_file("performance/nativethreads-1.json", R"({"CPU":[0,1],"Waiting":[4,3]})"); !r) {
    return support::fail(r.error());
  }

  // The order is that of the page: a heading covers the entries after it, so threads 1 and 2 and
  // the chart fall under process 4242 and thread 3 under 4243.
  return std::vector<report::TimelineHTMLElement>{
      report::ProcessHeading{"Process 4242"},
      report::ThreadTimeline{"Thread 1 (MainThread)", "performance/thread-1.svg"},
      report::ThreadTimeline{"Thread 2 (loader)", "performance/thread-2.svg"},
      report::NativeThreadsChart{"libopenblas64_.so threads", "performance/nativethreads-1.svg"},
      report::ProcessHeading{"Process 4243"},
      report::ThreadTimeline{"Thread 3 (MainThread)", "performance/thread-3.svg"},
  };
}

int run(const fs::path& output) {
  // mkdtemp() writes the chosen name over the X's, so this has to be a writable array, not a
  // pointer to a literal.
  char pattern[] = "/tmp/quillbeam-report-fixture-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = pattern;
  const std::string source = (work / "job.py").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before anything later can need it.
  std::ofstream(source) << JOB_SOURCE;

  state::Tracker tracker("quillbeam-result", memtrack::HashingFunctionLocations());
  auto& functions = tracker.function_locations();
  functions.add_function(memtrack::FunctionId(1), source, "<module>");
  functions.add_function(memtrack::FunctionId(2), source, "main");
  functions.add_function(memtrack::FunctionId(3), source, "load_data");
  functions.add_function(memtrack::FunctionId(4), source, "build_index");
  functions.add_function(memtrack::FunctionId(5), "numpy/core/numeric.py", "zeros");
  // Takes {function id, line} pairs, outermost first, and returns the tracker's id for that
  // callstack, which is what the allocation calls expect.
  auto stack = [&](std::vector<std::pair<std::uint64_t, std::uint16_t>> sites) {
    std::vector<memtrack::CallSiteId> calls;
    for (auto [id, line] : sites) calls.emplace_back(memtrack::FunctionId(id), line);
    return tracker.get_callstack_id(memtrack::Callstack::from_vec(std::move(calls)));
  };
  const memtrack::ProcessUid parent{0};
  // The four sizes add up to 40 + 25 + 128 + 16 = 209 MiB, and nothing is freed. The last two come
  // from the same stack.
  tracker.add_allocation(parent, 0x10000, 40 * MIB, stack({{1, 17}, {2, 12}, {3, 4}}));
  tracker.add_allocation(parent, 0x20000, 25 * MIB, stack({{1, 17}, {2, 13}, {4, 8}}));
  tracker.add_allocation(parent, 0x30000, 128 * MIB, stack({{1, 17}, {2, 14}, {5, 204}}));
  tracker.add_anon_mmap(parent, 0x7f0000000000, 16 * MIB, stack({{1, 17}, {2, 14}, {5, 204}}));

  const std::string key = archive::generate_combo_key();
  const fs::path archive_path = work / "report.zeb";
  // Opened for reading as well as writing, because the archiver writes through this descriptor and
  // unpack() reads the archive back from it.
  const int fd = ::open(archive_path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("open");
    return 1;
  }
  auto archiver = archive::ArchiverV1::create(fd, key);
  // Carries the first failure forward. Later steps run only while this holds success, so the
  // descriptor is closed and the work directory removed on either outcome.
  Result<void> written = archiver ? Result<void>{} : support::fail(archiver.error());
  if (written) {
    const auto started = std::chrono::system_clock::now() - std::chrono::seconds(14);
    // Memory over 14 s (298 ticks): a climb to the peak at about 8.5 s, then a fall.
    memtrack::MemorySnapshot memory = report::memory_snapshot(tracker);
    constexpr std::uint32_t kTicks = 298;
    constexpr std::uint32_t kPeakTick = 180;
    for (std::uint32_t tick = 0; tick < kTicks; ++tick) {
      // Rises in a straight line to the full peak at tick 180, then drops to a third of it from
      // tick 181 on. The product needs 64 bits: 209 MiB times 180 is about 39 billion.
      std::uint64_t tracked = tick <= kPeakTick ? memory.peak_allocated_bytes * tick / kPeakTick
                                                : memory.peak_allocated_bytes / 3;
      memory.timeline.points.push_back({tracked, tracked + 60 * MIB + tick * MIB / 10, (tick + 1) * 47ull});
    }
    memory.timeline.ticks = kTicks;
    memory.timeline.peak_tick = kPeakTick;
    memory.timeline.peak_bytes = memory.peak_allocated_bytes;
    // 180 * 47 + 23 = 8483 ms, the middle of tick 180, which runs from 8460 to 8507 ms.
    memory.timeline.peak_elapsed_ms = kPeakTick * 47 + 23;
    written = report::write_report(memory, fake_performance, *archiver, JOB_ID, started,
                                   report::collect_system_facts("3.7.16 (default, fixture) [GCC 12.2.0]"), kTicks);
  }
  // finish() consumes the archiver, so nothing may be added afterwards. It has to come before the
  // rewind, as unpack() needs the finished archive from its start.
  if (written) written = std::move(*archiver).finish();
  if (written && ::lseek(fd, 0, SEEK_SET) != 0) written = support::fail(Error::from_errno(errno, "lseek"));
  if (written) written = archive::unpack(key, fd, output);
  ::close(fd);
  // Takes the job source and the encrypted archive with it, leaving only the unpacked report.
  fs::remove_all(work);
  if (!written) {
    std::fprintf(stderr, "report_fixture: %s\n", written.error().chain().c_str());
    return 1;
  }
  std::printf("%s\n", fs::absolute(output / "index.html").c_str());
  return 0;
}

}  // namespace

// Exit status 2 means wrong usage and 1 a failure inside run(). On success the absolute path of
// index.html is printed to standard output, and errors go to standard error.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: report_fixture DIR\n");
    return 2;
  }
  return run(argv[1]);
}
