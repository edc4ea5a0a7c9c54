#include "report/frame_texts.h"

#include <fmt/format.h>

namespace quillbeam::report {
namespace {

constexpr std::string_view kSourceLineMarker = "\u2800";
constexpr std::string_view kNoPythonStack = "[No Python stack]";

}  // namespace

FrameTexts::FrameTexts(const memtrack::FunctionLocations& functions)
    : functions_(functions), sites_(support::new_random_hashmap<memtrack::CallSiteId, Site>()) {}

const FrameTexts::Site& FrameTexts::site(const memtrack::CallSiteId& id) {
  auto it = sites_.find(id);
  if (it != sites_.end()) return it->second;
  auto [function, filename] = functions_.get_function_and_filename(id.function);
  Site made;
  made.frame = fmt::format("{}:{} ({})", filename, id.line_number, function);
  made.source_line = std::string(kSourceLineMarker) +
                     memtrack::post_process_source_line(source_lines_.get_source_line(std::string(filename),
                                                                                      id.line_number));
  return sites_.emplace(id, std::move(made)).first->second;
}

void FrameTexts::append(std::string& out, const memtrack::Callstack& callstack, bool post_process,
                        bool innermost_first) {
  const auto& calls = callstack.calls;
  if (calls.empty()) {
    out.append(kNoPythonStack);
    return;
  }
  for (std::size_t k = 0; k < calls.size(); ++k) {
    const Site& s = site(calls[innermost_first ? calls.size() - 1 - k : k]);
    if (k != 0) out.push_back(';');
    if (!post_process) {
      out.append(s.frame);
    } else if (!innermost_first) {
      out.append(s.frame);
      out.push_back(';');
      out.append(s.source_line);
    } else {
      out.append(s.source_line);
      out.push_back(';');
      out.append(s.frame);
    }
  }
}

}  // namespace quillbeam::report
