#include "render/memory_chart.h"

#include <gtest/gtest.h>

namespace quillbeam::render {
namespace {

constexpr std::uint64_t MiB = 1048576;

// 64 points, one per tick of `tick_ms` (every one on time at 47), the peak in `peak_tick`
// at half way through it.
MemoryChartInput input_with_peak(std::uint64_t axis_ms, std::uint64_t peak_tick, std::uint64_t tick_ms = 47) {
  MemoryChartInput input;
  for (std::uint64_t i = 0; i < 64; ++i) {
    input.tracked_bytes.push_back(i == peak_tick ? 200 * MiB : 10 * MiB);
    input.resident_bytes.push_back(240 * MiB);
    input.end_ms.push_back((i + 1) * tick_ms);
  }
  input.axis_ms = axis_ms;
  input.peak_tick = peak_tick;
  input.peak_bytes = 200 * MiB;
  input.peak_elapsed_ms = peak_tick * tick_ms + tick_ms / 2;
  return input;
}

TEST(MemoryChart, PeakMarkerSitsAtItsTimeOnTheSharedAxis) {
  struct Case {
    std::uint64_t axis_ms, peak_tick, tick_ms;
    double percent;
    const char* label;
  };
  for (const Case& c : {Case{64 * 47, 31, 47, 1480.0 / (64 * 47) * 100, "Peak 200.0 MiB at 1.48 s"},
                        Case{128 * 47, 31, 47, 1480.0 / (128 * 47) * 100, "Peak 200.0 MiB at 1.48 s"},
                        Case{64 * 47, 0, 47, 23.0 / (64 * 47) * 100, "Peak 200.0 MiB at 0.02 s"},
                        // Late ticks: the peak in tick 31 came at 3.1 s, not at 31 ticks of 47 ms.
                        Case{64 * 100, 31, 100, 3150.0 / 6400 * 100, "Peak 200.0 MiB at 3.15 s"},
                        // a peak after the axis ends (the timelines drop an unfinished period) stays on the chart
                        Case{16 * 47, 40, 47, 100.0, "Peak 200.0 MiB at 1.90 s"}}) {
    auto chart = memory_chart(input_with_peak(c.axis_ms, c.peak_tick, c.tick_ms));
    ASSERT_TRUE(chart) << chart.error().chain();
    ASSERT_TRUE(chart->peak_percent);
    EXPECT_NEAR(*chart->peak_percent, c.percent, 1e-9) << c.axis_ms << " " << c.peak_tick;
    EXPECT_NE(chart->plot_svg.find("id=\"memoryPeakMarker\""), std::string::npos);
    EXPECT_NE(chart->plot_svg.find(c.label), std::string::npos) << c.label;
  }
}

TEST(MemoryChart, LateTicksPlacePointsByTheirTime) {
  // Ticks due every 47 ms came at 47, 94, then 500 and 547 ms: the jump to 200 MiB in the
  // third point starts at 94 ms and the fall in the fourth at 500, where they happened.
  MemoryChartInput input;
  input.tracked_bytes = {10 * MiB, 10 * MiB, 200 * MiB, 10 * MiB};
  input.resident_bytes = {240 * MiB, 240 * MiB, 240 * MiB, 240 * MiB};
  input.end_ms = {47, 94, 500, 547};
  input.axis_ms = 600;
  input.peak_tick = 2;
  input.peak_bytes = 200 * MiB;
  input.peak_elapsed_ms = 297;
  auto chart = memory_chart(input);
  ASSERT_TRUE(chart) << chart.error().chain();
  // Heights count down from the top of the scale (300 MiB).
  EXPECT_NE(chart->plot_svg.find("L94 290L94 100L500 100L500 290L547 290"), std::string::npos) << chart->plot_svg;
  EXPECT_NEAR(*chart->peak_percent, 297.0 / 600 * 100, 1e-9);
}

TEST(MemoryChart, PlotSpansTheAxisAndCutsWhatLiesBeyond) {
  MemoryChartInput input = input_with_peak(32 * 47, 5);
  auto chart = memory_chart(input);
  ASSERT_TRUE(chart);
  EXPECT_NE(chart->plot_svg.find("viewBox=\"0 0 1504 "), std::string::npos);
  // Nothing is drawn past 1504 ms (tick 32) although the series goes on to 64 ticks.
  EXPECT_EQ(chart->plot_svg.find("L1551 "), std::string::npos);
  EXPECT_EQ(chart->plot_svg.find("L3008 "), std::string::npos);

  // Without timelines the series spans its own time.
  input.axis_ms = 0;
  chart = memory_chart(input);
  ASSERT_TRUE(chart);
  EXPECT_NE(chart->plot_svg.find("viewBox=\"0 0 3008 "), std::string::npos);
}

TEST(MemoryChart, ScaleLabelsAreRoundAndAboveTheHighestValue) {
  auto chart = memory_chart(input_with_peak(64, 3));
  ASSERT_TRUE(chart);
  // 240 MiB at most: steps of 100 MiB up to 300.
  for (const char* label : {">100 MiB<", ">200 MiB<", ">300 MiB<"}) {
    EXPECT_NE(chart->scale_svg.find(label), std::string::npos) << label;
  }
}

TEST(MemoryChart, WithoutDataOrPeakThereIsNoMarker) {
  MemoryChartInput empty;
  auto chart = memory_chart(empty);
  ASSERT_TRUE(chart);
  EXPECT_FALSE(chart->peak_percent);
  EXPECT_EQ(chart->plot_svg.find("memoryPeakMarker"), std::string::npos);
}

TEST(MemoryChart, RefusesInputThatDoesNotHoldTogether) {
  MemoryChartInput input = input_with_peak(64, 3);
  input.resident_bytes.pop_back();
  EXPECT_FALSE(memory_chart(input));
  input = input_with_peak(64, 3);
  input.end_ms.pop_back();
  EXPECT_FALSE(memory_chart(input));
  input = input_with_peak(64, 3);
  input.end_ms[10] = 1;  // before the point ahead of it ends
  EXPECT_FALSE(memory_chart(input));
}

TEST(MemoryChart, FormatsSizes) {
  EXPECT_EQ(format_memory_bytes(512 * 1024), "512 KiB");
  EXPECT_EQ(format_memory_bytes(200 * MiB), "200.0 MiB");
  EXPECT_EQ(format_memory_bytes(1536 * MiB), "1.50 GiB");
}

}  // namespace
}  // namespace quillbeam::render
