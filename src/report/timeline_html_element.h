// One entry of the timeline section of the report page.
#pragma once

#include <string>
#include <variant>

namespace quillbeam::report {

struct ProcessHeading {
  std::string text;  // "Process " + process id
};
struct ThreadTimeline {
  std::string title;
  std::string file_name;
};
struct NativeThreadsChart {
  std::string title;
  std::string file_name;
};

using TimelineHTMLElement = std::variant<ProcessHeading, ThreadTimeline, NativeThreadsChart>;

}  // namespace quillbeam::report
