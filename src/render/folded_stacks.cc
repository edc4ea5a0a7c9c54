/*
 * Turns folded lines into runs of name ids laid end to end in one vector, with a parallel end
 * offset and count for each stack. A line is checked in full before its frames are pushed, each
 * name is interned to an id, and ending the stack seals the run. Frames pushed since the last end
 * belong to the next stack ended, so pushes for different stacks must not interleave.
 */
#include "render/folded_stacks.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quillbeam::render {
namespace {

constexpr std::size_t kBlockBytes = 64 * 1024;

}  // namespace

std::string_view FoldedStacks::store(std::string_view name) {
  if (borrow_names_ || name.empty()) return name;
  // What is left of the old block is abandoned, and a name above 64 KiB gets a block of its own
  // size.
  if (name.size() > block_left_) {
    const std::size_t size = std::max(kBlockBytes, name.size());
    blocks_.push_back(std::make_unique<char[]>(size));
    block_at_ = blocks_.back().get();
    block_left_ = size;
  }
  std::memcpy(block_at_, name.data(), name.size());
  const std::string_view stored(block_at_, name.size());
  block_at_ += name.size();
  block_left_ -= name.size();
  return stored;
}

std::uint32_t FoldedStacks::intern(std::string_view name) {
  if (auto it = ids_.find(name); it != ids_.end()) return it->second;
  // The map key must view the stored copy, because the caller's text may be gone by the next
  // lookup.
  const std::string_view stored = store(name);
  const auto id = static_cast<std::uint32_t>(names_.size());
  names_.push_back(stored);
  ids_.emplace(stored, id);
  return id;
}

void FoldedStacks::repeat_stack(std::size_t stack, std::uint64_t count) {
  // Indices, not iterators: the ids are copied onto the end of the vector they come from.
  const std::size_t from = stack == 0 ? 0 : ends_[stack - 1];
  // With ends_ = {3, 5}, repeating stack 1 copies indices 3 and 4 and appends 7 to ends_.
  const std::size_t to = ends_[stack];
  frames_.reserve(frames_.size() + (to - from));
  for (std::size_t i = from; i < to; ++i) frames_.push_back(frames_[i]);
  end_stack(count);
}

void FoldedStacks::push_frames(std::string_view text) {
  // Every ";" ends a frame, so an empty frame between two of them is a frame too.
  std::size_t from = 0;
  while (true) {
    const std::size_t semicolon = text.find(';', from);
    const std::size_t to = semicolon == std::string_view::npos ? text.size() : semicolon;
    frames_.push_back(intern(text.substr(from, to - from)));
    if (semicolon == std::string_view::npos) return;
    from = semicolon + 1;
  }
}

void FoldedStacks::end_stack(std::uint64_t count) {
  ends_.push_back(frames_.size());
  counts_.push_back(count);
}

FoldedStacks::LineKind FoldedStacks::add_line(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n')) {
    line.remove_suffix(1);
  }
  if (line.empty()) return LineKind::Blank;
  // The last space splits the line, so frame names may contain spaces: "operator new;f 12" has the
  // count 12.
  const std::size_t space = line.rfind(' ');
  if (space == std::string_view::npos || space == 0) {
    ++skipped_lines_;
    return LineKind::Malformed;
  }
  const std::string_view number = line.substr(space + 1);
  std::uint64_t count = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), count);
  // Signs, fractions such as "1.5" and counts beyond 64 bits all end here, before any frame has
  // been pushed.
  if (ec != std::errc() || end != number.data() + number.size()) {
    ++skipped_lines_;
    return LineKind::Malformed;
  }
  push_frames(line.substr(0, space));
  end_stack(count);
  return LineKind::Good;
}

}  // namespace quillbeam::render
