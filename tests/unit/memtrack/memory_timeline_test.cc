#include "memtrack/memory_timeline.h"

#include <gtest/gtest.h>

namespace quillbeam::memtrack {
namespace {

// One tick per entry: the totals the state thread observes during it, then the tick.
struct Tick {
  std::vector<std::uint64_t> observed;
  std::uint64_t rss = 0;
};

MemoryTimeline record(const std::vector<Tick>& ticks, std::size_t max_points = 2048,
                      std::vector<std::uint64_t> after_last = {}) {
  MemoryTimelineRecorder recorder(max_points);
  std::uint64_t now = 0;
  std::uint64_t ms = 0;
  for (const Tick& tick : ticks) {
    for (std::uint64_t total : tick.observed) recorder.observe(now = total);
    recorder.tick(ms += 47, tick.rss, now);
  }
  for (std::uint64_t total : after_last) recorder.observe(total);
  return recorder.timeline();
}

TEST(MemoryTimeline, EachPointHoldsTheHighestTotalOfItsTick) {
  // The spike inside tick 1 is freed again before the tick: the point still shows it.
  MemoryTimeline t = record({{{10}, 100}, {{50, 5}, 110}, {{}, 120}});
  ASSERT_EQ(t.points.size(), 3u);
  EXPECT_EQ(t.points[0], (MemoryTimelinePoint{10, 100, 47}));
  EXPECT_EQ(t.points[1], (MemoryTimelinePoint{50, 110, 94}));
  // A tick without changes starts from where the total stood.
  EXPECT_EQ(t.points[2], (MemoryTimelinePoint{5, 120, 141}));
  EXPECT_EQ(t.ticks, 3u);
  EXPECT_EQ(t.peak_tick, 1u);
  EXPECT_EQ(t.peak_bytes, 50u);
  // Between the ticks at 47 and 94 ms.
  EXPECT_EQ(t.peak_elapsed_ms, 70u);
}

TEST(MemoryTimeline, PeakTies) {
  // The first time the highest value is reached counts, as for the tracker's own peak.
  MemoryTimeline t = record({{{10}}, {{30}}, {{5}}, {{30}}});
  EXPECT_EQ(t.peak_tick, 1u);
  EXPECT_EQ(t.peak_bytes, 30u);
}

TEST(MemoryTimeline, NoMemoryNoPeak) {
  MemoryTimeline t = record({{{}, 7}, {{}, 8}});
  EXPECT_FALSE(t.peak_tick.has_value());
  EXPECT_EQ(t.points.size(), 2u);
}

TEST(MemoryTimeline, PeakAfterTheLastTickGetsAPointOfItsOwn) {
  MemoryTimeline t = record({{{10}, 100}, {{20}, 200}}, 2048, {90});
  EXPECT_EQ(t.peak_tick, 2u);
  EXPECT_EQ(t.peak_bytes, 90u);
  ASSERT_EQ(t.points.size(), 3u);
  EXPECT_EQ(t.points[2], (MemoryTimelinePoint{90, 200, 141}));
}

TEST(MemoryTimeline, LongRunsHalveKeepingMaxima) {
  // Eight points allowed: at the eighth tick the series halves to four points of two.
  std::vector<Tick> ticks;
  for (std::uint64_t i = 0; i < 8; ++i) ticks.push_back({{i == 5 ? 1000 : i}, 100 - i});
  MemoryTimeline t = record(ticks, 8);
  EXPECT_EQ(t.period, 2u);
  ASSERT_EQ(t.points.size(), 4u);
  EXPECT_EQ(t.points[2], (MemoryTimelinePoint{1000, 96, 282}));
  // The peak keeps its own tick, whatever the resolution of the points.
  EXPECT_EQ(t.peak_tick, 5u);

  // Three more ticks: one complete point of two and one still filling.
  ticks.push_back({{3}, 1});
  ticks.push_back({{4}, 1});
  ticks.push_back({{2000}, 1});
  t = record(ticks, 8);
  ASSERT_EQ(t.points.size(), 6u);
  EXPECT_EQ(t.points.back(), (MemoryTimelinePoint{2000, 1, 517}));
  EXPECT_EQ(t.peak_tick, 10u);
  EXPECT_EQ(t.ticks, 11u);

  // Many ticks stay within the bound.
  std::vector<Tick> many(10000, Tick{{1}, 1});
  t = record(many, 8);
  EXPECT_LE(t.points.size(), 8u);
  EXPECT_GE(t.points.size() * t.period, 10000u);
}

TEST(MemoryTimeline, PointsKeepWhenTheirTicksCame) {
  // A loaded machine: the sampler's ticks come late and unevenly, so a point's time is not
  // its index times a tick.
  struct Case {
    const char* name;
    std::vector<std::uint64_t> tick_ms;
    std::size_t max_points;
    std::vector<std::uint64_t> end_ms;
    std::uint64_t peak_elapsed_ms;
  };
  // The peak comes during the third tick.
  for (const Case& c : {Case{"on time", {47, 94, 141, 188}, 2048, {47, 94, 141, 188}, 117},
                        Case{"late", {47, 300, 900, 950}, 2048, {47, 300, 900, 950}, 600},
                        Case{"late, points of two ticks", {47, 300, 900, 950}, 4, {300, 950}, 600},
                        Case{"a clock that steps back", {47, 300, 250, 950}, 2048, {47, 300, 300, 950}, 300}}) {
    MemoryTimelineRecorder recorder(c.max_points);
    for (std::size_t i = 0; i < c.tick_ms.size(); ++i) {
      recorder.observe(i == 2 ? 500 : 10);
      recorder.tick(c.tick_ms[i], 1, 10);
    }
    MemoryTimeline t = recorder.timeline();
    std::vector<std::uint64_t> end_ms;
    for (const auto& point : t.points) end_ms.push_back(point.end_ms);
    EXPECT_EQ(end_ms, c.end_ms) << c.name;
    EXPECT_EQ(t.peak_tick, 2u) << c.name;
    EXPECT_EQ(t.peak_elapsed_ms, c.peak_elapsed_ms) << c.name;
  }
}

TEST(MemoryTimeline, ResetStartsAgainFromTheCurrentTotal) {
  MemoryTimelineRecorder recorder;
  recorder.observe(500);
  recorder.tick(47, 1, 500);
  recorder.reset(20);
  recorder.tick(47, 2, 20);
  MemoryTimeline t = recorder.timeline();
  ASSERT_EQ(t.points.size(), 1u);
  EXPECT_EQ(t.points[0], (MemoryTimelinePoint{20, 2, 47}));
  EXPECT_EQ(t.peak_bytes, 20u);
  EXPECT_EQ(t.peak_tick, 0u);
}

}  // namespace
}  // namespace quillbeam::memtrack
