// Which callstacks are worth drawing: the largest ones, until they make up the bulk of
// the total, never fewer than 100 (when there are that many) nor more than 10,000.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace quillbeam::memtrack {

template <class K>
class UsefulCallstacks;

// How many of `sorted` (largest first, no zeros) are worth drawing; `total` as below.
template <class K>
std::size_t useful_prefix(std::span<const std::pair<K, std::uint64_t>> sorted, std::uint64_t total);

template <class K>
class UsefulCallstacks {
 public:
  using Entry = std::pair<K, std::uint64_t>;

  static constexpr std::size_t kMinimumShown = 100;
  static constexpr std::size_t kMaximumShown = 10000;

  UsefulCallstacks(std::vector<Entry> entries, std::uint64_t total) : entries_(std::move(entries)) {
    std::erase_if(entries_, [](const Entry& e) { return e.second == 0; });
    // Stable: equal counts keep their input order, so the output is reproducible.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.second > b.second; });
    count_ = useful_prefix<K>(entries_, total);
  }

  // The next entry to show, largest first, or nothing once the rest are not worth it.
  std::optional<Entry> next() {
    if (position_ >= count_) return std::nullopt;
    return entries_[position_++];
  }

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    Iterator() = default;
    explicit Iterator(UsefulCallstacks* source) : source_(source) { ++*this; }
    const Entry& operator*() const { return *current_; }
    const Entry* operator->() const { return &*current_; }
    Iterator& operator++() {
      current_ = source_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const Iterator& a, std::default_sentinel_t) { return !a.current_.has_value(); }

   private:
    UsefulCallstacks* source_ = nullptr;
    std::optional<Entry> current_;
  };

  Iterator begin() { return Iterator(this); }
  std::default_sentinel_t end() { return {}; }

 private:
  std::vector<Entry> entries_;
  std::size_t count_ = 0;
  std::size_t position_ = 0;
};

template <class K>
std::size_t useful_prefix(std::span<const std::pair<K, std::uint64_t>> sorted, std::uint64_t total) {
  using Useful = UsefulCallstacks<K>;
  // Widened so that a huge total cannot wrap on the way to its 99%.
  const auto threshold = static_cast<std::uint64_t>(static_cast<unsigned __int128>(total) * 99 / 100);
  std::uint64_t running = 0;
  std::size_t count = 0;
  while (count < sorted.size() && count < Useful::kMaximumShown &&
         (count < Useful::kMinimumShown || running <= threshold)) {
    running += sorted[count].second;
    ++count;
  }
  return count;
}

// `entries`: (key, count) pairs; `total`: the sum of all counts, zeros included. Returns
// a sequence consumed lazily, with next() or a range-for.
template <class K>
UsefulCallstacks<K> filter_to_useful_callstacks(std::vector<std::pair<K, std::uint64_t>> entries,
                                                std::uint64_t total) {
  return UsefulCallstacks<K>(std::move(entries), total);
}

}  // namespace quillbeam::memtrack
