// The folded-stack text of callstacks, made for a whole report at once. One report names
// the same call sites over and over (every line of both memory graphs, every time slice
// of every thread's timeline), so each call site's text is made once, its source line
// read once, and stacks are joined from those pieces.
#pragma once

#include <string>
#include <string_view>

#include "memtrack/callstack.h"
#include "memtrack/function_locations.h"
#include "memtrack/line_cacher.h"
#include "support/keyed_hash.h"

namespace quillbeam::report {

class FrameTexts {
 public:
  explicit FrameTexts(const memtrack::FunctionLocations& functions);

  // Appends what Callstack::as_string(post_process, functions, ";", ...) gives, or, with
  // `innermost_first`, the same frames in the opposite order (for reversed graphs, which
  // then need not turn each line around).
  void append(std::string& out, const memtrack::Callstack& callstack, bool post_process,
              bool innermost_first = false);
  std::string text(const memtrack::Callstack& callstack, bool post_process, bool innermost_first = false) {
    std::string out;
    append(out, callstack, post_process, innermost_first);
    return out;
  }

 private:
  struct Site {
    std::string frame;        // "file:line (function)"
    std::string source_line;  // the post-processed source-line frame, marker included
  };
  const Site& site(const memtrack::CallSiteId& id);

  const memtrack::FunctionLocations& functions_;
  memtrack::LineCacher source_lines_;
  support::HashMap<memtrack::CallSiteId, Site> sites_;
};

}  // namespace quillbeam::report
