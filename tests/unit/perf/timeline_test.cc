/*
 * Feeds numbered time slices into JobSamples and checks how it keeps a bounded list of points per
 * key. When the list reaches its limit, neighbouring points are merged and the period doubles;
 * from then on slices queue up until a whole period can be summarized into one point. Python
 * threads keep one randomly chosen item, native groups the mean of their counts. Lists of
 * different keys must stay equally long and aligned, so absent keys are filled with placeholder
 * items.
 */
#include "perf/timeline.h"

#include <gtest/gtest.h>

#include "perf/timeline_keys.h"

namespace quillbeam::perf {
namespace {

using PythonSamples = JobSamples<PythonThreadKey, CallstackWithStatus, RandomChoice>;
using NativeSamples = JobSamples<NativeThreadsKey, StatusCounts, MeanThreadStatusCount>;
using State = CallstackWithStatus::State;

constexpr PythonThreadKey A{1, 10};
constexpr PythonThreadKey B{1, 11};

// A sampled item that remembers the slice it was taken in (as its line number).
CallstackWithStatus item_of_slice(std::uint32_t slice) {
  // The slice number must fit in the 16-bit line number, which holds for the highest one used
  // here, 4321.
  return CallstackWithStatus::sampled(
      ThreadStatus::Running, std::make_shared<const memtrack::Callstack>(memtrack::Callstack::from_vec(
                                 {{memtrack::FunctionId(1), static_cast<std::uint16_t>(slice)}})));
}
// Expects an item with at least one call, as item_of_slice builds; at(0) throws on an empty list.
std::uint32_t slice_of(const CallstackWithStatus& item) { return item.callstack->calls.at(0).line_number; }

// Both ends are included, so from 1 to 999 adds 999 slices. Within a slice each key gets an item
// with the same number.
void add_slices(PythonSamples& samples, std::uint32_t from, std::uint32_t to, std::vector<PythonThreadKey> keys) {
  for (std::uint32_t slice = from; slice <= to; ++slice) {
    std::vector<std::pair<PythonThreadKey, CallstackWithStatus>> items;
    for (const auto& key : keys) items.emplace_back(key, item_of_slice(slice));
    samples.add_time_slice(std::move(items));
  }
}

TEST(JobSamples, DoublesThePeriodWhenFull) {
  PythonSamples samples(1000);
  add_slices(samples, 1, 999, {A});
  EXPECT_EQ(samples.period(), 1u);
  EXPECT_EQ(samples.find(A)->chosen_samples.size(), 999u);
  // The 1000th slice reaches the limit, and the 1000 points are merged in pairs at once into 500.
  add_slices(samples, 1000, 1000, {A});
  EXPECT_EQ(samples.period(), 2u);
  const auto& points = samples.find(A)->chosen_samples;
  ASSERT_EQ(points.size(), 500u);
  // Point i is one of the two slices it merged.
  for (std::uint32_t i = 0; i < points.size(); ++i) {
    // Which of the two is kept is random, so both are accepted: point 0 holds slice 1 or 2, point
    // 499 holds 999 or 1000.
    std::uint32_t slice = slice_of(points[i]);
    EXPECT_TRUE(slice == 2 * i + 1 || slice == 2 * i + 2) << i << " " << slice;
  }
  auto timeline = PythonSamples(std::move(samples)).finish();
  EXPECT_EQ(timeline.number_of_timeslices(), 1000u);
}

TEST(JobSamples, FinishDropsTheIncompletePeriod) {
  struct Case {
    std::uint32_t slices;
    std::size_t points;
    std::uint32_t period;
  };
  // 1003 slices: the first 1000 become 500 points of period 2, 1001 and 1002 make one more, and
  // 1003 is dropped for want of a partner. 2000 slices: the second thousand adds 500 points, which
  // fills the list again and merges it to 500 at period 4.
  for (Case c : {Case{5, 5, 1}, Case{1003, 501, 2}, Case{2000, 500, 4}}) {
    PythonSamples samples(1000);
    add_slices(samples, 1, c.slices, {A, B});
    auto timeline = std::move(samples).finish();
    ASSERT_EQ(timeline.samples.size(), 2u);
    EXPECT_EQ(timeline.period, c.period) << c.slices;
    EXPECT_EQ(timeline.samples[0].second.size(), c.points) << c.slices;
    EXPECT_EQ(timeline.samples[1].second.size(), c.points) << c.slices;
  }
  EXPECT_EQ(PythonSamples(1000).finish().number_of_timeslices(), 0u);
}

TEST(JobSamples, BackFillsALateKey) {
  PythonSamples samples(1000);
  add_slices(samples, 1, 4, {A});
  add_slices(samples, 5, 5, {A, B});
  const auto& points = samples.find(B)->chosen_samples;
  ASSERT_EQ(points.size(), 5u);
  // B starts in slice 5, so the four earlier points are filled in to keep its list as long as A's.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(points[i].state, State::Unstarted);
  EXPECT_EQ(points[4].state, State::Sampled);
  // Keys keep the order of first appearance.
  auto timeline = std::move(samples).finish();
  EXPECT_EQ(timeline.samples[0].first, A);
  EXPECT_EQ(timeline.samples[1].first, B);
}

TEST(JobSamples, LateKeyAfterDoublingSharesTheChoice) {
  PythonSamples samples(1000);
  add_slices(samples, 1, 1001, {A});
  // With period 2, slice 1001 waits in the queue until 1002 completes the pair.
  ASSERT_EQ(samples.find(A)->queued_samples.size(), 1u);
  add_slices(samples, 1002, 1002, {A, B});
  const auto& b = samples.find(B)->chosen_samples;
  const auto& a = samples.find(A)->chosen_samples;
  ASSERT_EQ(b.size(), 501u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(b[i].state, State::Unstarted);
  // Same generator state, same position: B's back-filled item exactly when A took slice 1001.
  EXPECT_EQ(b[500].state == State::Unstarted, slice_of(a[500]) == 1001);
}

TEST(JobSamples, KeysPickTheSamePositionInEverySlice) {
  PythonSamples samples(1000);
  // Long enough to double three times, at slices 1000, 2000 and 4000, so the shared choice is
  // checked both for merged points and for queued slices at period 8.
  add_slices(samples, 1, 4321, {A, B});
  const auto& a = samples.find(A)->chosen_samples;
  const auto& b = samples.find(B)->chosen_samples;
  ASSERT_EQ(a.size(), b.size());
  // Separate random choices per key would put stacks from different moments at the same point.
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(slice_of(a[i]), slice_of(b[i])) << i;
}

TEST(JobSamples, MissingKeyGetsDead) {
  PythonSamples samples(1000);
  add_slices(samples, 1, 2, {A, B});
  add_slices(samples, 3, 3, {A});
  add_slices(samples, 4, 4, {A, B});
  // An empty slice still counts.
  samples.add_time_slice({});
  const auto& points = samples.find(B)->chosen_samples;
  std::vector<State> states;
  for (const auto& point : points) states.push_back(point.state);
  // A gap after the first appearance is Dead, unlike the Unstarted items before it. B is absent
  // from slices 3 and 5.
  EXPECT_EQ(states, (std::vector<State>{State::Sampled, State::Sampled, State::Dead, State::Sampled, State::Dead}));

  NativeSamples native(1000);
  NativeThreadsKey group{1, memtrack::FunctionId(5)};
  native.add_time_slice({{group, StatusCounts{1, 2, 3, 4}}});
  native.add_time_slice({});
  EXPECT_EQ(native.find(group)->chosen_samples[1], (StatusCounts{0, 0, 0, 0}));
}

TEST(JobSamples, KeysAppearingOnlyAfterEmptySlicesAreBackFilled) {
  PythonSamples samples(1000);
  for (int i = 0; i < 3; ++i) samples.add_time_slice({});
  add_slices(samples, 4, 4, {A});
  // Slices are counted even while no key is known: three filled points plus the sampled one.
  EXPECT_EQ(samples.find(A)->chosen_samples.size(), 4u);
}

TEST(MeanThreadStatusCount, AveragesStatusByStatus) {
  TimelineRng rng = new_timeline_rng();
  std::vector<StatusCounts> items{{2, 0, 0, 0}, {0, 2, 0, 0}};
  EXPECT_EQ(MeanThreadStatusCount::summarize(rng, items), (StatusCounts{1, 1, 0, 0}));
}

TEST(RandomChoice, TakesTheChosenItemOut) {
  TimelineRng rng = new_timeline_rng();
  std::vector<CallstackWithStatus> items{item_of_slice(1), item_of_slice(2), item_of_slice(3)};
  // The chosen item is moved out of the list and leaves an Unstarted one in its place, so the
  // caller's items are changed.
  CallstackWithStatus chosen = RandomChoice::summarize(rng, items);
  EXPECT_EQ(chosen.state, State::Sampled);
  int left_unstarted = 0;
  for (const auto& item : items) left_unstarted += item.state == State::Unstarted;
  EXPECT_EQ(left_unstarted, 1);
}

TEST(NativeJobSamples, MergesByMeanWhenDoubling) {
  NativeSamples native(4);
  NativeThreadsKey group{1, memtrack::FunctionId(5)};
  // The fourth slice reaches the limit of 4: 2 and 0 merge to 1, 4 and 2 merge to 3.
  for (float v : {2.0f, 0.0f, 4.0f, 2.0f}) native.add_time_slice({{group, StatusCounts{v, 0, 0, 0}}});
  EXPECT_EQ(native.period(), 2u);
  const auto& points = native.find(group)->chosen_samples;
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0][0], 1.0f);
  EXPECT_EQ(points[1][0], 3.0f);
}

}  // namespace
}  // namespace quillbeam::perf
