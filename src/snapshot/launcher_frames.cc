#include "snapshot/launcher_frames.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include "support/keyed_hash.h"

namespace quillbeam::snapshot {
namespace {

// The profiler's own modules that run the program (the command line, the child launcher,
// `python -m quillbeam`) and end its job at exit (api.py's handler).
constexpr std::array<std::string_view, 4> kLauncherModules = {"/quillbeam/cli.py", "/quillbeam/_launcher.py",
                                                              "/quillbeam/__main__.py", "/quillbeam/api.py"};
constexpr std::string_view kUnknown = "UNKNOWN";

// The standard library's runpy, as it finds and runs `-m module` or a directory: known by
// where it lives, so a program's own runpy.py is never taken for it.
bool is_runpy(std::string_view filename) {
  if (filename == "<frozen runpy>") return true;
  return filename.ends_with("/runpy.py") && filename.find("/lib/python3") != std::string_view::npos &&
         filename.find("-packages/") == std::string_view::npos;
}

// The import machinery, as runpy imports the module's package before running it. A
// program's own stacks never begin there: the cut stops at the program's first frame.
bool is_import_machinery(std::string_view filename) { return filename.starts_with("<frozen importlib._bootstrap"); }

}  // namespace

bool is_launcher_frame(std::string_view filename, std::string_view function) {
  // A frame that began before profiling has no name; it is always one of the launcher's.
  if (filename == kUnknown && function == kUnknown) return true;
  if (is_runpy(filename) || is_import_machinery(filename)) return true;
  return std::any_of(kLauncherModules.begin(), kLauncherModules.end(),
                     [&](std::string_view module) { return filename.ends_with(module); });
}

memtrack::Callstack without_launcher_frames(const memtrack::Callstack& callstack,
                                            const memtrack::FunctionLocations& functions) {
  std::size_t cut = 0;
  while (cut < callstack.calls.size()) {
    auto [function, filename] = functions.get_function_and_filename(callstack.calls[cut].function);
    if (!is_launcher_frame(filename, function)) break;
    ++cut;
  }
  if (cut == 0) return callstack;
  return memtrack::Callstack::from_vec(
      std::vector<memtrack::CallSiteId>(callstack.calls.begin() + static_cast<std::ptrdiff_t>(cut),
                                        callstack.calls.end()));
}

void cut_launcher_frames(JobSnapshot& snapshot) {
  const memtrack::FunctionLocations& functions = snapshot.functions();

  // Memory: equal stacks merge; the order stays largest first, ties in their old order.
  auto& peak = snapshot.memory.peak_callstacks;
  auto index = support::new_hashmap<memtrack::Callstack, std::size_t>();
  std::vector<std::pair<memtrack::Callstack, std::uint64_t>> merged;
  merged.reserve(peak.size());
  for (auto& [callstack, bytes] : peak) {
    memtrack::Callstack cut = without_launcher_frames(callstack, functions);
    auto [it, inserted] = index.try_emplace(cut, merged.size());
    if (inserted) {
      merged.emplace_back(std::move(cut), bytes);
    } else {
      std::uint64_t& total = merged[it->second].second;
      total = total > UINT64_MAX - bytes ? UINT64_MAX : total + bytes;
    }
  }
  std::stable_sort(merged.begin(), merged.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  peak = std::move(merged);

  // Run time: the counts of stacks that become equal add up.
  using Shared = std::shared_ptr<const memtrack::Callstack>;
  std::map<const memtrack::Callstack*, Shared> replaced;
  auto cut_shared = [&](const Shared& callstack) -> Shared {
    if (!callstack) return callstack;
    auto [it, inserted] = replaced.try_emplace(callstack.get());
    if (inserted) {
      memtrack::Callstack cut = without_launcher_frames(*callstack, functions);
      it->second = cut.calls.size() == callstack->calls.size() ? callstack
                                                                : std::make_shared<const memtrack::Callstack>(std::move(cut));
    }
    return it->second;
  };
  perf::CallstackCounts counts = support::new_random_hashmap<perf::CallstackStatusKey, std::uint64_t>();
  for (const auto& [key, count] : snapshot.performance.callstack_counts) {
    std::uint64_t& total = counts[perf::CallstackStatusKey{cut_shared(key.callstack), key.status}];
    total = total > UINT64_MAX - count ? UINT64_MAX : total + count;
  }
  snapshot.performance.callstack_counts = std::move(counts);
  for (auto& [key, points] : snapshot.performance.python_timeline.samples) {
    for (auto& point : points) point.callstack = cut_shared(point.callstack);
  }
}

}  // namespace quillbeam::snapshot
