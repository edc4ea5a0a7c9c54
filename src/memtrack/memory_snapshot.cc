/*
 * Derives the report's folded lines, its ranking of allocating lines and a size estimate from the
 * copied data, without changing it. Lines and ranking show an empty callstack under the same name,
 * "[No Python stack]".
 */
#include "memtrack/memory_snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "memtrack/line_cacher.h"

namespace quillbeam::memtrack {

std::vector<std::string> MemorySnapshot::to_lines(bool post_process) const {
  // One cache serves the whole call, so callstacks that share a file read it once.
  LineCacher linecache;
  std::vector<std::string> lines;
  lines.reserve(peak_callstacks.size());
  for (const auto& [callstack, bytes] : peak_callstacks) {
    std::string line = callstack.as_string(post_process, functions, ";", linecache);
    fmt::format_to(std::back_inserter(line), " {}", bytes);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<PeakLocation> MemorySnapshot::largest_locations(std::size_t count) const {
  std::vector<std::pair<std::optional<CallSiteId>, std::uint64_t>> sites;
  auto index = support::new_hashmap<CallSiteId, std::size_t>();
  std::optional<std::size_t> no_stack;
  for (const auto& [callstack, bytes] : peak_callstacks) {
    std::optional<CallSiteId> site;
    // The slot a new site would take; a known site, or the shared entry for empty callstacks,
    // replaces it with its older one. Callstacks ending in sites A, B, A with 5, 7 and 4 bytes get
    // slots 0, 1, 0 and totals 9 and 7.
    std::size_t slot = sites.size();
    if (callstack.calls.empty()) {
      slot = no_stack.value_or(slot);
      no_stack = slot;
    } else {
      site = callstack.calls.back();
      slot = index.try_emplace(*site, slot).first->second;
    }
    if (slot == sites.size()) {
      sites.emplace_back(site, bytes);
    } else {
      std::uint64_t& total = sites[slot].second;
      // Stops at the maximum, since a wrapped total would sort far too low.
      total = total > UINT64_MAX - bytes ? UINT64_MAX : total + bytes;
    }
  }
  std::stable_sort(sites.begin(), sites.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<PeakLocation> out;
  for (const auto& [site, bytes] : sites) {
    // Totals descend, so after the first zero the rest are zero too.
    if (out.size() == count || bytes == 0) break;
    PeakLocation location;
    location.bytes = bytes;
    if (site) {
      auto [function, filename] = functions.get_function_and_filename(site->function);
      location.filename = std::string(filename);
      location.function = std::string(function);
      location.line_number = site->line_number;
    } else {
      location.function = "[No Python stack]";
    }
    out.push_back(std::move(location));
  }
  return out;
}

std::size_t MemorySnapshot::approximate_bytes() const {
  // Counts two string objects per function, for its file and function names, besides their text;
  // the hash table's own overhead is left out.
  std::size_t bytes = sizeof(*this) + functions.name_bytes() + functions.size() * 2 * sizeof(std::string);
  bytes += timeline.points.size() * sizeof(MemoryTimelinePoint);
  for (const auto& [callstack, count] : peak_callstacks) {
    bytes += sizeof(callstack) + sizeof(count) + callstack.calls.size() * sizeof(CallSiteId);
  }
  return bytes;
}

}  // namespace quillbeam::memtrack
