// The folded-stack text of callstacks, made for a whole report at once. One report names
// the same call sites over and over (every line of both memory graphs, every time slice
// of every thread's timeline), so each call site's text is made once, its source line
// read once, and stacks are joined from those pieces.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "memtrack/callstack.h"
#include "memtrack/function_locations.h"
#include "memtrack/line_cacher.h"
#include "support/keyed_hash.h"

namespace quillbeam::report {

class FrameTexts {
 public:
  explicit FrameTexts(const memtrack::FunctionLocations& functions);

  // Appends what Callstack::as_string(post_process, functions, ";", ...) gives.
  void append(std::string& out, const memtrack::Callstack& callstack, bool post_process);
  // Calls `frame(text)` for each frame of the same, in the same order; a text may hold
  // more than one frame (a ";" in a file name) and lives as long as this object.
  template <class F>
  void for_each_frame(const memtrack::Callstack& callstack, bool post_process, F&& frame);
  std::string text(const memtrack::Callstack& callstack, bool post_process) {
    std::string out;
    append(out, callstack, post_process);
    return out;
  }

 private:
  static constexpr std::string_view kNoPythonStack = "[No Python stack]";

  struct Site {
    std::string_view frame;        // "file:line (function)"
    std::string_view source_line;  // the post-processed source-line frame, marker included
  };
  const Site& site(const memtrack::CallSiteId& id);
  // A copy of `text` that lives as long as this object. A big report's call sites number
  // tens of thousands: their texts sit side by side in a few blocks, not one allocation each.
  std::string_view keep(std::string_view text);
  // The same, kept once however often it comes: many call sites share a source line text
  // (a blank one, "return result", a loop's header).
  std::string_view keep_shared(std::string_view text);

  const memtrack::FunctionLocations& functions_;
  memtrack::LineCacher source_lines_;
  support::HashMap<memtrack::CallSiteId, Site> sites_;
  boost::unordered_flat_set<std::string_view> shared_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* block_at_ = nullptr;
  std::size_t block_left_ = 0;
};

template <class F>
void FrameTexts::for_each_frame(const memtrack::Callstack& callstack, bool post_process, F&& frame) {
  if (callstack.calls.empty()) {
    frame(kNoPythonStack);
    return;
  }
  for (const memtrack::CallSiteId& call : callstack.calls) {
    const Site& s = site(call);
    frame(s.frame);
    if (post_process) frame(s.source_line);
  }
}

}  // namespace quillbeam::report
