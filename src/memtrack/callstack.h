// A Python callstack: the chain of call sites from the outermost frame to the innermost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "memtrack/call_site_id.h"
#include "memtrack/callstack_id.h"
#include "memtrack/function_locations.h"
#include "memtrack/line_cacher.h"
#include "support/keyed_hash.h"

namespace quillbeam::memtrack {

struct Callstack {
  // Outermost first; the last one allocated (or is running).
  std::vector<CallSiteId> calls;
  // A slot for an id assigned earlier. It travels with the callstack but is no part of
  // its identity; every callstack we build leaves it empty.
  std::optional<std::pair<std::uint16_t, CallstackId>> cached_callstack_id;

  Callstack() = default;
  static Callstack from_vec(std::vector<CallSiteId> calls) {
    Callstack callstack;
    callstack.calls = std::move(calls);
    return callstack;
  }

  // Identity is the call sites alone.
  friend bool operator==(const Callstack& a, const Callstack& b) { return a.calls == b.calls; }
  friend void hash_append(support::HashInput& input, const Callstack& callstack) {
    for (const CallSiteId& site : callstack.calls) hash_append(input, site);
  }

  // The folded-stack text of this callstack: one frame per call site, "file:line (function)",
  // joined by `separator`. With `post_process`, every frame is followed by ";" and a frame
  // of its own holding the source line (marked with U+2800, spaces as U+12E4, ";" as
  // U+FF1B), which the flame graph turns back after rendering.
  std::string as_string(bool post_process, const FunctionLocations& functions, std::string_view separator,
                        LineCacher& linecache) const;

  static constexpr auto wire_fields() { return std::tuple{&Callstack::calls, &Callstack::cached_callstack_id}; }
};

// The source line as it appears in a post-processed frame: spaces as U+12E4, ";" as
// U+FF1B, trailing white space removed (the substituted spaces are no longer white space).
std::string post_process_source_line(std::string_view line);

}  // namespace quillbeam::memtrack
