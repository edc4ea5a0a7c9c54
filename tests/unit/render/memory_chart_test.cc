#include "render/memory_chart.h"

#include <gtest/gtest.h>

namespace quillbeam::render {
namespace {

constexpr std::uint64_t MiB = 1048576;

MemoryChartInput input_with_peak(std::uint64_t axis_ticks, std::uint64_t peak_tick) {
  MemoryChartInput input;
  for (std::uint64_t i = 0; i < 64; ++i) {
    input.tracked_bytes.push_back(i == peak_tick ? 200 * MiB : 10 * MiB);
    input.resident_bytes.push_back(240 * MiB);
  }
  input.axis_ticks = axis_ticks;
  input.peak_tick = peak_tick;
  input.peak_bytes = 200 * MiB;
  input.peak_elapsed_ms = 1520;
  return input;
}

TEST(MemoryChart, PeakMarkerSitsAtItsTickOnTheSharedAxis) {
  struct Case {
    std::uint64_t axis_ticks, peak_tick;
    double percent;
  };
  // A peak is drawn in the middle of its tick.
  for (const Case& c : {Case{64, 31, 31.5 / 64 * 100}, Case{128, 31, 31.5 / 128 * 100}, Case{64, 0, 0.5 / 64 * 100},
                        // a peak after the axis ends (the timelines drop an unfinished period) stays on the chart
                        Case{16, 40, 100.0}}) {
    auto chart = memory_chart(input_with_peak(c.axis_ticks, c.peak_tick));
    ASSERT_TRUE(chart) << chart.error().chain();
    ASSERT_TRUE(chart->peak_percent);
    EXPECT_NEAR(*chart->peak_percent, c.percent, 1e-9) << c.axis_ticks << " " << c.peak_tick;
    EXPECT_NE(chart->plot_svg.find("id=\"memoryPeakMarker\""), std::string::npos);
    EXPECT_NE(chart->plot_svg.find("Peak 200.0 MiB at 1.52 s"), std::string::npos);
  }
}

TEST(MemoryChart, PlotSpansTheAxisAndCutsWhatLiesBeyond) {
  MemoryChartInput input = input_with_peak(32, 5);
  auto chart = memory_chart(input);
  ASSERT_TRUE(chart);
  EXPECT_NE(chart->plot_svg.find("viewBox=\"0 0 32 "), std::string::npos);
  // Nothing is drawn past tick 32 although the series goes on to 64.
  EXPECT_EQ(chart->plot_svg.find("L33 "), std::string::npos);
  EXPECT_EQ(chart->plot_svg.find("L64 "), std::string::npos);

  // Without timelines the series spans its own ticks.
  input.axis_ticks = 0;
  chart = memory_chart(input);
  ASSERT_TRUE(chart);
  EXPECT_NE(chart->plot_svg.find("viewBox=\"0 0 64 "), std::string::npos);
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
  input.ticks_per_point = 0;
  EXPECT_FALSE(memory_chart(input));
}

TEST(MemoryChart, FormatsSizes) {
  EXPECT_EQ(format_memory_bytes(512 * 1024), "512 KiB");
  EXPECT_EQ(format_memory_bytes(200 * MiB), "200.0 MiB");
  EXPECT_EQ(format_memory_bytes(1536 * MiB), "1.50 GiB");
}

}  // namespace
}  // namespace quillbeam::render
