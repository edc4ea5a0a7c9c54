// Memory over time: the tracked total (every process of the job, as the peak counts it)
// and the process tree's resident size, one point per sampler tick, so the report can
// show when the peak happened and what memory did around it. Long jobs keep a bounded
// number of points: neighbours merge pairwise, keeping their maxima, so no high point
// is ever averaged away.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quillbeam::memtrack {

struct MemoryTimelinePoint {
  // The highest tracked total within the point's ticks.
  std::uint64_t tracked_bytes = 0;
  // The highest resident size the sampler read at the ends of those ticks.
  std::uint64_t rss_bytes = 0;
  // When the point's last tick came, in milliseconds since sampling began: on a loaded
  // machine ticks come late, and a point's place in time is not its index times a tick.
  std::uint64_t end_ms = 0;
  friend bool operator==(const MemoryTimelinePoint&, const MemoryTimelinePoint&) = default;
};

struct MemoryTimeline {
  // Point i covers ticks [i * period, (i + 1) * period); the last one may cover fewer.
  std::vector<MemoryTimelinePoint> points;
  std::uint32_t period = 1;
  // Ticks recorded; the tick the peak fell in may be one past them (after the last tick).
  std::uint32_t ticks = 0;
  // The tick during which the tracked total first reached its highest value, that value,
  // and about when that was in milliseconds since sampling began. Nothing when memory
  // never rose above zero.
  std::optional<std::uint32_t> peak_tick;
  std::uint64_t peak_bytes = 0;
  std::uint64_t peak_elapsed_ms = 0;
};

// Fed by the memory state thread: every change of the tracked total is observed, and
// every sampler tick closes an interval.
class MemoryTimelineRecorder {
 public:
  static constexpr std::size_t kDefaultMaxPoints = 2048;
  explicit MemoryTimelineRecorder(std::size_t max_points = kDefaultMaxPoints);

  // The tracked total now; cheap enough to call after every command.
  void observe(std::uint64_t tracked_bytes) {
    if (tracked_bytes > interval_max_) interval_max_ = tracked_bytes;
  }
  // A sampler tick `elapsed_ms` after sampling began, with the resident size it read;
  // `tracked_bytes` is the total now, where the next interval starts.
  void tick(std::uint64_t elapsed_ms, std::uint64_t rss_bytes, std::uint64_t tracked_bytes);
  // The series so far, the interval since the last tick included.
  MemoryTimeline timeline() const;
  // A new job: nothing recorded, the total starts at `tracked_bytes`.
  void reset(std::uint64_t tracked_bytes);

 private:
  void push(MemoryTimelinePoint point);

  std::size_t max_points_;
  std::vector<MemoryTimelinePoint> points_;
  MemoryTimelinePoint pending_;
  std::uint32_t pending_ticks_ = 0;
  std::uint32_t period_ = 1;
  std::uint32_t ticks_ = 0;
  std::uint64_t interval_max_ = 0;
  std::uint64_t last_rss_ = 0;
  std::uint64_t last_tick_ms_ = 0;
  std::optional<std::uint32_t> peak_tick_;
  std::uint64_t peak_bytes_ = 0;
  std::uint64_t peak_elapsed_ms_ = 0;
};

}  // namespace quillbeam::memtrack
