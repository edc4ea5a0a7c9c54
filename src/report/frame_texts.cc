/*
 * Turns call sites into folded-stack frame text. The first request for a call site formats and
 * stores its two texts, and later requests find them in a map. Stored text sits in blocks that are
 * neither moved nor freed while the object lives, so views already handed out stay valid as more
 * is added.
 */
#include "report/frame_texts.h"

#include <algorithm>

#include <fmt/format.h>

namespace quillbeam::report {
namespace {

constexpr std::string_view kSourceLineMarker = "\u2800";

}  // namespace

FrameTexts::FrameTexts(const memtrack::FunctionLocations& functions)
    : functions_(functions), sites_(support::new_random_hashmap<memtrack::CallSiteId, Site>()) {}

std::string_view FrameTexts::keep(std::string_view text) {
  constexpr std::size_t kBlockBytes = 64 * 1024;
  // Text that does not fit abandons the rest of the block: with 100 bytes left, a 150-byte text
  // opens a 65536-byte block and leaves 65386 in it.
  if (text.size() > block_left_) {
    const std::size_t size = std::max(kBlockBytes, text.size());
    blocks_.push_back(std::make_unique<char[]>(size));
    block_at_ = blocks_.back().get();
    block_left_ = size;
  }
  std::copy(text.begin(), text.end(), block_at_);
  const std::string_view kept(block_at_, text.size());
  block_at_ += text.size();
  block_left_ -= text.size();
  return kept;
}

std::string_view FrameTexts::keep_shared(std::string_view text) {
  if (auto it = shared_.find(text); it != shared_.end()) return *it;
  const std::string_view kept = keep(text);
  // The set must hold the kept copy, because the caller's buffer is reused or freed.
  shared_.insert(kept);
  return kept;
}

const FrameTexts::Site& FrameTexts::site(const memtrack::CallSiteId& id) {
  auto it = sites_.find(id);
  if (it != sites_.end()) return it->second;
  auto [function, filename] = functions_.get_function_and_filename(id.function);
  std::string text = fmt::format("{}:{} ({})", filename, id.line_number, function);
  Site made;
  made.frame = keep(text);
  text.assign(kSourceLineMarker);
  text += memtrack::post_process_source_line(source_lines_.get_source_line(std::string(filename), id.line_number));
  made.source_line = keep_shared(text);
  return sites_.emplace(id, made).first->second;
}

void FrameTexts::append(std::string& out, const memtrack::Callstack& callstack, bool post_process) {
  bool first = true;
  for_each_frame(callstack, post_process, [&](std::string_view text) {
    if (!first) out.push_back(';');
    first = false;
    out.append(text);
  });
}

}  // namespace quillbeam::report
