// Folded stacks as the flame graph renderer takes them: every frame name stored once and
// named by a small id, each stack a run of ids with its count. A report's graphs name the
// same few thousand frames hundreds of thousands of times; holding each line's text until
// the graph is drawn would cost more than the graph itself. Lines are taken one at a time
// and only their ids are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

namespace quillbeam::render {

class FoldedStacks {
 public:
  // With `borrow_names`, names are views into the text given to add_line, which the
  // caller keeps alive as long as these stacks; otherwise each distinct name is copied.
  explicit FoldedStacks(bool borrow_names = false) : borrow_names_(borrow_names) {}
  FoldedStacks(FoldedStacks&&) = default;
  FoldedStacks& operator=(FoldedStacks&&) = default;

  enum class LineKind { Blank, Malformed, Good };

  // Adds one folded line, "frame;frame;... count" with a whole decimal count. Trailing
  // white space is ignored; a blank line adds nothing; a malformed one adds nothing and is
  // counted in skipped_lines().
  LineKind add_line(std::string_view line);

  // Adds the ";"-separated frames of `text` to the stack being built, outermost first;
  // end_stack() ends it. Together they add what add_line would for the stack's line.
  void push_frames(std::string_view text);
  void end_stack(std::uint64_t count);

  // Adds the frames of stack `stack` again, with `count`.
  void repeat_stack(std::size_t stack, std::uint64_t count);

  std::size_t size() const { return counts_.size(); }
  std::span<const std::uint32_t> frames(std::size_t stack) const {
    const std::size_t from = stack == 0 ? 0 : ends_[stack - 1];
    return std::span<const std::uint32_t>(frames_).subspan(from, ends_[stack] - from);
  }
  std::uint64_t count(std::size_t stack) const { return counts_[stack]; }
  std::size_t name_count() const { return names_.size(); }
  std::string_view name(std::uint32_t id) const { return names_[id]; }
  std::size_t skipped_lines() const { return skipped_lines_; }

 private:
  // The id of `name`, stored on first sight.
  std::uint32_t intern(std::string_view name);
  std::string_view store(std::string_view name);

  bool borrow_names_;
  std::vector<std::string_view> names_;
  boost::unordered_flat_map<std::string_view, std::uint32_t> ids_;
  // Copied names live in blocks that never move, so the views above stay valid.
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_left_ = 0;
  char* block_at_ = nullptr;
  std::vector<std::uint32_t> frames_;  // every stack's ids, one stack after another
  std::vector<std::size_t> ends_;      // where each stack's ids end in frames_
  std::vector<std::uint64_t> counts_;
  std::size_t skipped_lines_ = 0;
};

}  // namespace quillbeam::render
