// The live anonymous mappings of one process. Mappings are released by address range, and
// a release need not match what was mapped: it may cut the front, the back or a hole out
// of one mapping, or cover several. The map answers which values lose how many bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "support/failure.h"

namespace quillbeam::memtrack {

// A half-open address interval [start, end).
struct Range {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  static Range make(std::uint64_t start, std::uint64_t length) {
    QB_CHECKING_ASSERT(length > 0, "assertion failed: length > 0");
    Range range{start, 0};
    // A range running past the top of the address space cannot be a real mapping.
    QB_ASSERT(!__builtin_add_overflow(start, length, &range.end),
              "range of {} bytes at {:#x} overflows the address space", length, start);
    return range;
  }

  std::uint64_t size() const { return end - start; }

  std::optional<Range> intersection(const Range& other) const {
    Range out{std::max(start, other.start), std::min(end, other.end)};
    if (out.start < out.end) return out;
    return std::nullopt;
  }

  friend bool operator==(const Range&, const Range&) = default;
};

template <class V>
class RangeMap {
 public:
  struct Entry {
    Range range;
    V value;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  RangeMap() = default;

  // Records [start, start + length). Entries are neither sorted nor merged: a range added
  // twice counts twice.
  void add(std::uint64_t start, std::uint64_t length, V value) {
    if (length == 0) return;
    entries_.push_back(Entry{Range::make(start, length), value});
  }

  // Removes [start, start + length) from every entry; returns (value, bytes removed) for
  // each entry that lost bytes, in entry order. A split entry leaves its two pieces in its
  // place, lower first.
  std::vector<std::pair<V, std::uint64_t>> remove(std::uint64_t start, std::uint64_t length) {
    std::vector<std::pair<V, std::uint64_t>> removed;
    if (length == 0) return removed;
    Range cut = Range::make(start, length);
    std::vector<Entry> kept;
    kept.reserve(entries_.size() + 1);
    for (const Entry& entry : entries_) {
      const Range& e = entry.range;
      auto overlap = e.intersection(cut);
      if (!overlap) {
        kept.push_back(entry);
      } else if (*overlap == e) {
        removed.emplace_back(entry.value, e.size());
      } else if (overlap->start == e.start) {
        kept.push_back(Entry{Range{overlap->end, e.end}, entry.value});
        removed.emplace_back(entry.value, overlap->size());
      } else if (overlap->end == e.end) {
        kept.push_back(Entry{Range{e.start, overlap->start}, entry.value});
        removed.emplace_back(entry.value, overlap->size());
      } else {
        kept.push_back(Entry{Range{e.start, overlap->start}, entry.value});
        kept.push_back(Entry{Range{overlap->end, e.end}, entry.value});
        removed.emplace_back(entry.value, cut.size());
      }
    }
    if (!removed.empty()) entries_ = std::move(kept);
    return removed;
  }

  // The bytes of all entries together.
  std::uint64_t size() const {
    std::uint64_t total = 0;
    for (const Entry& entry : entries_) {
      QB_ASSERT(!__builtin_add_overflow(total, entry.range.size(), &total), "range map size overflows");
    }
    return total;
  }

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace quillbeam::memtrack
