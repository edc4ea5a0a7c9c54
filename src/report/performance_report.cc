/*
 * Turns a performance snapshot into the run-time pictures and the list of elements that places
 * them on the page. write_performance adds the flame graphs first, then the time axis, then one
 * timeline per thread, then the native thread charts. One FrameTexts serves all the stacks, and it
 * has to outlive them because they only point at its text. The first error ends the work and gains
 * context on its way up, while files added before it stay in the output.
 */
#include "report/performance_report.h"

#include <cmath>
#include <map>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "memtrack/useful_callstacks.h"
#include "report/status_text.h"
#include "render/flamegraph.h"
#include "render/marks_font.h"
#include "report/flamegraph_set.h"
#include "report/frame_texts.h"
#include "render/flamegraph_renderer.h"
#include "render/line_chart.h"
#include "render/time_axis.h"
#include "support/failure.h"
#include "support/util.h"

namespace quillbeam::report {

using perf::CallstackStatusKey;
using perf::CallstackWithStatus;
using perf::ProcessUid;
using perf::SAMPLING_INTERVAL_MS;
using perf::ALL_THREAD_STATUSES;
using support::saturating_add;
using support::saturating_mul;

namespace {

// One line per status: the frame name, a tab, and the class its rectangle gets. The class names
// must match the rules in TIMELINE_STYLE, which hold the colours. Uninterruptible and other share
// the waiting class and so its colour.
std::string timeline_frame_attributes_text() {
  return fmt::format(
      "{}\tclass=unstarted-frame\n{}\tclass=running-frame\n{}\tclass=waiting-frame\n{}\tclass=waiting-frame\n"
      "{}\tclass=waiting-frame\n{}\tclass=dead-frame\n",
      STATUS_UNSTARTED, STATUS_RUNNING, STATUS_WAITING, STATUS_UNINTERRUPTIBLE, STATUS_OTHER, STATUS_DEAD);
}

// The shortest text that reads back to the same 32-bit value, always with a fraction or
// exponent (1 as 1.0) so readers see a float.
std::string json_float(float value) {
  // JSON has no spelling for infinity or not-a-number.
  if (!std::isfinite(value)) return "null";
  std::string text = fmt::format("{}", value);
  // 0.5 and 1e+20 already read as floats and stay as they are; 1 has neither mark and becomes 1.0.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// Takes the lines by value because the stacks only borrow their text: `lines` lives until the
// drawing is done, and the returned string owns its own bytes.
Result<std::string> render_thread_timeline(std::vector<std::string> lines) {
  render::FoldedStacks stacks(/*borrow_names=*/true);
  for (const std::string& line : lines) stacks.add_line(line);
  return render_thread_timeline(stacks);
}

Result<std::string> render_thread_timeline(const render::FoldedStacks& stacks) {
  render::FlamegraphOptions options;
  options.title = "";
  options.count_name = "ms";
  options.font_family = "monospace";
  options.embedded_fonts.push_back(render::marks_font());
  options.font_size = 16;
  options.frame_height = 22;
  options.color_diffusion = true;
  options.direction = render::FlamegraphDirection::Inverted;
  options.flame_chart = true;
  // Time is carried only by the order in which the stacks were added, so sorting them would
  // destroy the timeline.
  options.sort_lines = false;
  options.flat_background = "#fcfcfc";
  // Unparsable attributes only lose the colours, never the timeline.
  if (auto attributes = render::FrameAttributes::parse(timeline_frame_attributes_text())) {
    options.frame_attributes = std::move(*attributes);
  }
  options.unquoted_font_family = true;
  // The attributes above only attach class names; without this style the classes would have no
  // colours.
  options.extra_style = TIMELINE_STYLE();
  options.click_to_zoom = false;
  return render::flamegraph_from_stacks_with_options(stacks, /*post_process=*/true, options, std::nullopt);
}

std::string get_css_color(ThreadStatus status) {
  render::Rgb rgb = get_color(status);
  return fmt::format("#{:x}{:x}{:x}", rgb.red, rgb.green, rgb.blue);
}

// Doubled braces are literal ones for fmt, and the two single pairs take the waiting and running
// colours. The clip path gives a frame a pointed right end: a 100px frame has its shoulders at
// 90px and its tip at 100px. For a 6px frame, max() puts the shoulders at 10px, outside the
// rectangle, so a narrow frame is not cut away.
const std::string& TIMELINE_STYLE() {
  // Leaked: read while the program's other threads may be running through exit.
  static const std::string& style = *new std::string(fmt::format(
      ".waiting-frame rect {{ fill: {}; }}\n"
      ".dead-frame rect, .unstarted-frame rect {{ fill-opacity: 0.3; fill: white; }}\n"
      ".running-frame rect {{ fill: {}; }}\n"
      "#frames rect {{ clip-path: polygon(0% 0%, max(100% - 10px, 10px) 0%, 100% 50%, max(100% - 10px, 10px) "
      "100%, 0% 100%); }}\n#title {{ font-size: 18px !important; }}\n",
      get_css_color(ThreadStatus::Waiting), get_css_color(ThreadStatus::Running)));
  return style;
}

// Fits only where two svg elements are open: the first closing tag ends the inner one, the style
// and script land in the outer one, and the last tag ends that.
const std::string& EXTRA_CONTENT_FOR_TIMELINE_SVG() {
  static const std::string& extra = *new std::string("\n</svg>\n<style type=\"text/css\">\n" + TIMELINE_STYLE() +
                                                     "</style>\n" + std::string(render::NO_ZOOM_SCRIPT) + "</svg>\n");
  return extra;
}

Result<void> dump_flamegraphs(const CallstackCounts& samples, ReportOutput& output,
                              const memtrack::FunctionLocations& functions) {
  FrameTexts texts(functions);
  return dump_flamegraphs(samples, output, texts);
}

Result<void> dump_flamegraphs(const CallstackCounts& samples, ReportOutput& output, FrameTexts& texts) {
  std::vector<std::pair<const CallstackStatusKey*, std::uint64_t>> entries;
  entries.reserve(samples.size());
  std::uint64_t total = 0;
  for (const auto& [key, count] : samples) {
    // Points at the keys inside `samples` instead of copying them, so `samples` must stay
    // unchanged until the set is written.
    entries.emplace_back(&key, count);
    // A sum too large for 64 bits stays at the maximum; wrapping would give the filter a tiny
    // total.
    total = saturating_add(total, count);
  }
  std::vector<std::pair<const CallstackStatusKey*, std::uint64_t>> selected;
  // Filtered once, up front, and not in make_stacks: that runs several times, and the text file's
  // size is counted in one pass and its lines written in another, so both must see the same
  // selection.
  for (const auto& entry : memtrack::filter_to_useful_callstacks(std::move(entries), total)) selected.push_back(entry);

  auto make_stacks = [&](bool post_process, StackSink& sink) {
    if (samples.empty()) {
      sink.line(NO_RUNTIME_DATA_LINE);
      return;
    }
    const auto frames = [&](std::string_view text) { sink.frames(text); };
    for (const auto& [key, count] : selected) {
      // "frames;status count"
      texts.for_each_frame(*key->callstack, post_process, frames);
      // The status goes in as the innermost frame, so one callstack seen in two statuses gives two
      // separate stacks.
      sink.frames(get_extended_name(key->status));
      sink.end(count);
    }
  };

  FlamegraphSet set;
  set.svg = "performance.svg";
  set.reversed_svg = "performance-reversed.svg";
  set.prof = "performance.prof";
  set.prof_first = true;
  set.title = "Runtime flamegraph";
  set.count_unit = "samples";
  set.stacks = make_stacks;
  return write_flamegraph_set(set, output);
}

// The unit depends on the total, not on `ms`, so all labels of one axis share a format. For a
// total of 60000, 6000 gives "6.000s"; for 90000, 9000 gives "0m 9s"; for 7200000, 720000 gives
// "0h 12m". Both limits belong to the finer format, and whatever is below the smallest unit shown
// is cut off, not rounded.
std::string elapsed_ms_to_string(std::uint64_t ms, std::uint64_t total_ms) {
  if (total_ms <= 60'000) return fmt::format("{}.{:03}s", ms / 1000, ms % 1000);
  if (total_ms <= 3'600'000) {
    std::uint64_t seconds = ms / 1000;
    return fmt::format("{}m {}s", seconds / 60, seconds % 60);
  }
  std::uint64_t minutes = ms / 60'000;
  return fmt::format("{}h {}m", minutes / 60, minutes % 60);
}

Result<std::string> dump_timeline_axis(std::uint64_t total_ms) {
  render::TimeAxis axis;
  axis.width = 1200;
  axis.height = 30;
  axis.margin = 10;
  for (std::uint64_t i = 0; i <= 10; ++i) {
    // Eleven labels, from zero to the whole total. Multiplying before dividing keeps the
    // remainder: for a total of 15 ms the tenth label is 135 / 10 = 13, where dividing first would
    // give 9. An enormous total saturates instead of wrapping.
    axis.labels.push_back(elapsed_ms_to_string(saturating_mul(total_ms, i) / 10, total_ms));
  }
  return render::time_axis(axis);
}

NativeThreadStatusCountTimeline::NativeThreadStatusCountTimeline(const std::vector<StatusCounts>& slices,
                                                                 std::string shared_library_name)
    : shared_library(std::move(shared_library_name)) {
  QB_ASSERT(!slices.empty(), "a native thread timeline needs at least one slice");
  // The count is held at the 32-bit maximum, since a plain cast would wrap.
  num_samples = static_cast<std::uint32_t>(std::min<std::size_t>(slices.size(), UINT32_MAX));
  std::array<std::vector<float>, 4> lists;
  std::array<double, 4> sums{};
  // Splits the slices into one list per status, where index i is slice i in each list, and finds
  // the largest number of threads in a slice. Counts can be fractional and are rounded up after
  // adding: 0.5 and 0.7 make 1.2, so 2 threads.
  for (const StatusCounts& slice : slices) {
    double total = 0;
    for (std::size_t s = 0; s < 4; ++s) {
      total += slice[s];
      lists[s].push_back(slice[s]);
      sums[s] += slice[s];
    }
    // Negative or not-a-number totals count as no threads.
    double rounded = std::isnan(total) || total < 0 ? 0.0 : std::ceil(total);
    // Converting a double outside the target's range is undefined, so large totals are capped
    // before the cast.
    std::uint32_t threads = rounded >= static_cast<double>(UINT32_MAX) ? UINT32_MAX
                                                                      : static_cast<std::uint32_t>(rounded);
    max_threads = std::max(max_threads, threads);
  }
  for (std::size_t s = 0; s < 4; ++s) {
    // A status that is zero throughout keeps no list. That absence becomes null in to_json, leaves
    // out the line in to_svg, and makes has_data false when it holds for all four.
    if (sums[s] != 0) status_counts[s] = std::move(lists[s]);
  }
}

bool NativeThreadStatusCountTimeline::has_data() const {
  for (const auto& counts : status_counts) {
    if (counts) return true;
  }
  return false;
}

// Written by hand so that the counts go through json_float and keep their short 32-bit form.
// Position s means the same status in `status_counts` and in ALL_THREAD_STATUSES, and each status
// gets its key even without data.
std::string NativeThreadStatusCountTimeline::to_json() const {
  std::string out = fmt::format("{{\"max_threads\":{},\"status_counts\":{{", max_threads);
  for (std::size_t s = 0; s < 4; ++s) {
    if (s > 0) out += ',';
    fmt::format_to(std::back_inserter(out), "\"{}\":", get_json_name(ALL_THREAD_STATUSES[s]));
    if (!status_counts[s]) {
      out += "null";
      continue;
    }
    out += '[';
    for (std::size_t i = 0; i < status_counts[s]->size(); ++i) {
      if (i > 0) out += ',';
      // A value that is not finite becomes null but still takes its place, so later entries keep
      // their slice index.
      out += json_float((*status_counts[s])[i]);
    }
    out += ']';
  }
  // Library paths come from the loader and need not be valid UTF-8.
  std::string library = nlohmann::json(shared_library).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // In this format string "}}" stands for one brace: the first closes "status_counts", the last
  // closes the whole object.
  fmt::format_to(std::back_inserter(out), "}},\"num_samples\":{},\"shared_library\":{}}}", num_samples, library);
  return out;
}

Result<std::string> NativeThreadStatusCountTimeline::to_svg() const {
  render::LineChartSpec chart_spec;
  chart_spec.width = 1150;
  chart_spec.height = 288;
  chart_spec.grid.label_area_left = -35;
  chart_spec.grid.margin_top = 10;
  chart_spec.grid.margin_bottom = 10;
  // Slices are plotted at their index, so five slices span 0 to 4. The vertical range ends one
  // above the largest thread count, which leaves room over the highest line.
  chart_spec.grid.x = {0, static_cast<double>(num_samples) - 1};
  chart_spec.grid.y = {0, static_cast<double>(max_threads) + 1};
  chart_spec.mesh.x_grid_lines = false;
  chart_spec.mesh.y_grid_lines = false;
  chart_spec.mesh.y_description = "# threads";
  chart_spec.mesh.y_labels = max_threads;
  chart_spec.mesh.label_font = "monospace";
  for (std::size_t s = 0; s < 4; ++s) {
    // A status without data gets neither a line nor a legend entry.
    if (!status_counts[s]) continue;
    render::LineSeries series;
    const auto& counts = *status_counts[s];
    series.points.reserve(counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) series.points.emplace_back(static_cast<double>(i), counts[i]);
    series.colour = get_color(ALL_THREAD_STATUSES[s]);
    series.label = std::string(get_display_text(ALL_THREAD_STATUSES[s]));
    series.legend_mark = render::LegendRectangle{-5, 1, 5, 0};
    chart_spec.series.push_back(std::move(series));
  }
  chart_spec.legend = render::ChartLegend{render::Rgb{0, 0, 0}, render::Rgb{255, 255, 255}};
  // Stretched to the page's width; the page limits the height.
  chart_spec.stretch_to_width = true;
  auto svg = render::line_chart(chart_spec);
  if (!svg) return svg;
  return svg;
}

Result<std::vector<TimelineHTMLElement>> dump_timelines(const PythonTimeline& callstack_timeline,
                                                        const NativeTimeline& native_timeline,
                                                        ReportOutput& output,
                                                        const memtrack::FunctionLocations& functions) {
  FrameTexts texts(functions);
  return dump_timelines(callstack_timeline, native_timeline, output, functions, texts);
}

Result<std::vector<TimelineHTMLElement>> dump_timelines(const PythonTimeline& callstack_timeline,
                                                        const NativeTimeline& native_timeline,
                                                        ReportOutput& output,
                                                        const memtrack::FunctionLocations& functions,
                                                        FrameTexts& texts) {
  // write_performance draws a single axis for the page, and the slice length below is taken from
  // the callstack timeline alone, so differing periods are treated as a programming error.
  QB_ASSERT(callstack_timeline.period == native_timeline.period,
            "assertion failed: the timelines disagree on the period ({} and {})", callstack_timeline.period,
            native_timeline.period);
  // The width of one slice in the flame chart: were the sampling interval 20 ms, a period of 4
  // would give 80 ms.
  const std::uint64_t ms_per_slice = saturating_mul(SAMPLING_INTERVAL_MS, callstack_timeline.period);

  // Processes in order of first appearance, each with its entries.
  std::vector<std::pair<ProcessUid, std::vector<TimelineHTMLElement>>> processes;
  // Finds a process's entries or starts an empty list at the end. Use the returned reference at
  // once: adding another process can move the lists. It is called only when an entry is ready, so
  // a process with nothing to show gets no heading.
  auto entries_of = [&](ProcessUid pid) -> std::vector<TimelineHTMLElement>& {
    for (auto& [known, entries] : processes) {
      if (known == pid) return entries;
    }
    return processes.emplace_back(pid, std::vector<TimelineHTMLElement>()).second;
  };

  std::uint64_t n = 0;
  for (const auto& [key, slices] : callstack_timeline.samples) {
    ++n;
    std::string title = fmt::format("Thread {} timeline", key.thread_id);
    // Numbered by a counter and not by thread id, so equal thread ids in two processes cannot
    // claim the same file.
    std::string file_name = fmt::format("performance/thread-{}.svg", n);
    // Frame texts live in `texts`, status names are constants: the stacks only point at them.
    render::FoldedStacks stacks(/*borrow_names=*/true);
    // A thread comes back to the same stack in the same status again and again (the
    // sampler gives such samples one callstack): its frames are looked up once, and each
    // later slice repeats the stack that first had them.
    boost::unordered_flat_map<std::pair<const memtrack::Callstack*, std::uint32_t>, std::size_t> seen;
    // Newest first: the flame chart draws the stacks in reverse, so time runs left to right.
    for (auto it = slices.rbegin(); it != slices.rend(); ++it) {
      const bool sampled = it->state == CallstackWithStatus::State::Sampled;
      // Identifies what a slice shows by the callstack's address, not its content: equal stacks at
      // two addresses are merely looked up twice. Unstarted and dead slices have no callstack, so
      // they use a null pointer and their state, moved up by 0x100 to stay apart from the status
      // numbers. Within this loop the name hides the thread's key; the `key.pid` after the loop is
      // the thread's again.
      const std::pair<const memtrack::Callstack*, std::uint32_t> key{
          sampled ? it->callstack.get() : nullptr,
          sampled ? static_cast<std::uint32_t>(it->status) : 0x100u + static_cast<std::uint32_t>(it->state)};
      // The size before anything is pushed is the index the new stack will have, so the very first
      // slice stores 0. If the key is already known, try_emplace leaves the stored index alone and
      // `first` leads to the earlier stack.
      auto [first, inserted] = seen.try_emplace(key, stacks.size());
      if (!inserted) {
        stacks.repeat_stack(first->second, ms_per_slice);
        continue;
      }
      // "frames;status count", as a folded line would give them.
      switch (it->state) {
        case CallstackWithStatus::State::Unstarted:
          stacks.push_frames(STATUS_UNSTARTED);
          break;
        case CallstackWithStatus::State::Dead:
          stacks.push_frames(STATUS_DEAD);
          break;
        case CallstackWithStatus::State::Sampled:
          texts.for_each_frame(*it->callstack, /*post_process=*/true,
                               [&](std::string_view text) { stacks.push_frames(text); });
          stacks.push_frames(get_extended_name(it->status));
          break;
      }
      // Closes the stack begun by the pushes above; without it the next slice's frames would run
      // on in the same stack.
      stacks.end_stack(ms_per_slice);
    }
    auto svg = render_thread_timeline(stacks);
    if (!svg) return std::unexpected(std::move(svg).error().context("Failed to generate callstack timeline"));
    if (auto written = output.add_file(file_name, *svg); !written) {
      return std::unexpected(std::move(written).error().context("Failed to generate callstack timeline"));
    }
    // Listed only once the file has been added, so the page does not name a picture that failed.
    // The strings are moved out here, after their last use.
    entries_of(key.pid).push_back(ThreadTimeline{std::move(title), std::move(file_name)});
  }

  // Charts come after every process's timelines, so a process with charts only is listed
  // after the processes with timelines.
  std::uint64_t m = 0;
  for (const auto& [key, slices] : native_timeline.samples) {
    // Counted before the check for data, so skipped entries leave gaps: if the second of three has
    // none, the files are numbered 1 and 3. The SVG and JSON of one chart share a number.
    ++m;
    auto [function, file] = functions.get_function_and_filename(key.function);
    std::size_t slash = file.rfind('/');
    // Keeps what follows the last slash: "/usr/lib/libfoo.so" gives "libfoo.so", and a name
    // without a slash is used whole.
    std::string name(slash == std::string_view::npos ? file : file.substr(slash + 1));
    NativeThreadStatusCountTimeline chart(slices, name);
    if (!chart.has_data()) continue;
    std::string title = name + " threads";
    std::string svg_name = fmt::format("performance/nativethreads-{}.svg", m);
    auto svg = chart.to_svg();
    if (!svg) return std::unexpected(std::move(svg).error().context("Failed to generate native threadstatus count SVG"));
    if (auto written = output.add_file(svg_name, *svg); !written) {
      return std::unexpected(std::move(written).error().context("Failed to generate native threadstatus count SVG"));
    }
    std::string json = chart.to_json();
    if (auto written = output.add_file(fmt::format("performance/nativethreads-{}.json", m), json); !written) {
      return std::unexpected(std::move(written).error().context("Failed to generate native threadstatus count JSON"));
    }
    entries_of(key.pid).push_back(NativeThreadsChart{std::move(title), std::move(svg_name)});
  }

  std::vector<TimelineHTMLElement> out;
  // Flattens the groups into page order, each heading directly before its entries: process 7 with
  // one thread and process 9 with only a chart give heading 7, the timeline, heading 9, the chart.
  for (auto& [pid, entries] : processes) {
    out.push_back(ProcessHeading{fmt::format("Process {}", pid)});
    for (auto& entry : entries) out.push_back(std::move(entry));
  }
  return out;
}

Result<std::vector<TimelineHTMLElement>> write_performance(const perf::PerformanceSnapshot& snapshot,
                                                           ReportOutput& output,
                                                           const memtrack::FunctionLocations& functions) {
  // One set of frame texts for every picture: the timelines name the same call sites.
  FrameTexts texts(functions);
  if (auto flamegraphs = dump_flamegraphs(snapshot.callstack_counts, output, texts); !flamegraphs) {
    return std::unexpected(std::move(flamegraphs).error().context("Failed to dump flamegraphs"));
  }
  // Called on the spot, so that each early return inside ends only this step and picks up the
  // shared context below. A failed thread picture then carries "Failed to generate callstack
  // timeline" and, around it, "Failed to dump timelines".
  auto timelines = [&]() -> Result<std::vector<TimelineHTMLElement>> {
    const std::uint64_t total_ms =
        saturating_mul(static_cast<std::uint64_t>(snapshot.python_timeline.number_of_timeslices()),
                       SAMPLING_INTERVAL_MS);
    auto axis = dump_timeline_axis(total_ms);
    if (!axis) return std::unexpected(std::move(axis).error().context("Failed to dump timeline axis"));
    if (auto written = output.add_file("performance/timeline_axis.svg", *axis); !written) {
      return std::unexpected(std::move(written).error());
    }
    return dump_timelines(snapshot.python_timeline, snapshot.native_timeline, output, functions, texts);
  }();
  if (!timelines) return std::unexpected(std::move(timelines).error().context("Failed to dump timelines"));
  return timelines;
}

}  // namespace quillbeam::report
