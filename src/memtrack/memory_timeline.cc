#include "memtrack/memory_timeline.h"

#include <algorithm>

namespace quillbeam::memtrack {
namespace {

// The sampler's tick; a peak after the last tick is placed half a tick past it, and its
// point ends a tick past it.
constexpr std::uint64_t kTickMs = 47;
constexpr std::uint64_t kHalfTickMs = 23;

MemoryTimelinePoint merged(const MemoryTimelinePoint& a, const MemoryTimelinePoint& b) {
  return {std::max(a.tracked_bytes, b.tracked_bytes), std::max(a.rss_bytes, b.rss_bytes), std::max(a.end_ms, b.end_ms)};
}

}  // namespace

MemoryTimelineRecorder::MemoryTimelineRecorder(std::size_t max_points) : max_points_(std::max<std::size_t>(max_points, 2)) {
  // An even bound: a full series always halves without a leftover.
  max_points_ &= ~std::size_t{1};
}

void MemoryTimelineRecorder::reset(std::uint64_t tracked_bytes) {
  std::size_t max_points = max_points_;
  *this = MemoryTimelineRecorder(max_points);
  interval_max_ = tracked_bytes;
}

void MemoryTimelineRecorder::push(MemoryTimelinePoint point) {
  pending_ = pending_ticks_ == 0 ? point : merged(pending_, point);
  if (++pending_ticks_ < period_) return;
  points_.push_back(pending_);
  pending_ = {};
  pending_ticks_ = 0;
  if (points_.size() < max_points_) return;
  for (std::size_t i = 0; i < points_.size() / 2; ++i) points_[i] = merged(points_[2 * i], points_[2 * i + 1]);
  points_.resize(points_.size() / 2);
  period_ *= 2;
}

void MemoryTimelineRecorder::tick(std::uint64_t elapsed_ms, std::uint64_t rss_bytes, std::uint64_t tracked_bytes) {
  if (interval_max_ > peak_bytes_) {
    peak_bytes_ = interval_max_;
    peak_tick_ = ticks_;
    // Somewhere between the previous tick and this one: the middle is the best guess.
    peak_elapsed_ms_ = last_tick_ms_ + (std::max(elapsed_ms, last_tick_ms_) - last_tick_ms_) / 2;
  }
  push({interval_max_, rss_bytes, std::max(elapsed_ms, last_tick_ms_)});
  if (ticks_ != UINT32_MAX) ++ticks_;
  last_rss_ = rss_bytes;
  last_tick_ms_ = std::max(elapsed_ms, last_tick_ms_);
  interval_max_ = tracked_bytes;
}

MemoryTimeline MemoryTimelineRecorder::timeline() const {
  MemoryTimeline out;
  out.points = points_;
  if (pending_ticks_ != 0) out.points.push_back(pending_);
  out.period = period_;
  out.ticks = ticks_;
  out.peak_tick = peak_tick_;
  out.peak_bytes = peak_bytes_;
  out.peak_elapsed_ms = peak_elapsed_ms_;
  if (interval_max_ > peak_bytes_) {
    // The peak came after the last tick (a job that ends at its highest point): it gets
    // a point of its own, with the resident size last read.
    out.peak_bytes = interval_max_;
    out.peak_tick = ticks_;
    out.peak_elapsed_ms = last_tick_ms_ + kHalfTickMs;
    MemoryTimelinePoint last{interval_max_, last_rss_, last_tick_ms_ + kTickMs};
    if (pending_ticks_ != 0) {
      out.points.back() = merged(out.points.back(), last);
    } else {
      out.points.push_back(last);
    }
  }
  return out;
}

}  // namespace quillbeam::memtrack
