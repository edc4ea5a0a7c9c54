// Timelines of bounded size for jobs of any length. Every key (a Python thread, or a
// native library's thread group, of one process) holds at most `allowed_samples` points;
// each point stands for `period` consecutive slices. When the points run out the period
// doubles and neighbours are merged pairwise by a summarizer. All keys share one period
// and one slice count, so point i of every key covers the same span of time.
#pragma once

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include <pcg_random.hpp>

#include "perf/callstack_with_status.h"
#include "support/failure.h"
#include "support/keyed_hash.h"
#include "support/wording.h"

namespace quillbeam::perf {

using TimelineRng = pcg32;

// A generator seeded from the operating system's entropy.
inline TimelineRng new_timeline_rng() {
  std::uint64_t seed[2] = {0, 0};
  support::fill_secure_random(seed, sizeof seed, "the timeline generator");
  return TimelineRng(seed[0], seed[1]);
}

// Python threads: one of the merged samples is kept, so a point is always a real sample.
struct RandomChoice {
  template <class T>
  static T summarize(TimelineRng& rng, std::vector<T>& items) {
    QB_ASSERT(!items.empty(), "This should never fail because period is never zero");
    auto index = static_cast<std::size_t>(rng(static_cast<std::uint32_t>(items.size())));
    // The chosen item leaves its default value behind.
    return std::exchange(items[index], T{});
  }
};

// Native thread groups: the mean number of threads in each status.
struct MeanThreadStatusCount {
  static StatusCounts summarize(TimelineRng&, std::vector<StatusCounts>& items) {
    QB_ASSERT(!items.empty(), "This should never fail because period is never zero");
    StatusCounts sum{};
    for (const StatusCounts& counts : items) {
      for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += counts[i];
    }
    for (float& value : sum) value /= static_cast<float>(items.size());
    return sum;
  }
};

// One key's points and its share of the current, incomplete period.
template <class T, class S>
class Samples {
 public:
  // A key that shows up late is back-filled with unstarted() items for the slices it missed.
  Samples([[maybe_unused]] std::uint32_t allowed_samples, std::uint32_t past_timeslices, std::uint32_t period) {
    QB_CHECKING_ASSERT(period > 0, "assertion failed: period > 0");
    QB_CHECKING_ASSERT(past_timeslices / period <= allowed_samples,
                       "assertion failed: past_timeslices / period <= allowed_samples");
    queued_samples.assign(past_timeslices % period, LifecycleDefault<T>::unstarted());
    chosen_samples.assign(past_timeslices / period, LifecycleDefault<T>::unstarted());
    QB_CHECKING_ONLY(validate(allowed_samples, past_timeslices, period);)
  }

  std::size_t add_sample_for_time_slice(T item) {
    queued_samples.push_back(std::move(item));
    return queued_samples.size();
  }

  void choose_from_queued(TimelineRng& rng) {
    chosen_samples.push_back(S::summarize(rng, queued_samples));
    queued_samples.clear();
  }

  void double_period(TimelineRng& rng) {
    std::size_t half = chosen_samples.size() / 2;
    std::vector<T> pair;
    for (std::size_t i = 0; i < half; ++i) {
      pair.clear();
      pair.push_back(std::move(chosen_samples[2 * i]));
      pair.push_back(std::move(chosen_samples[2 * i + 1]));
      chosen_samples[i] = S::summarize(rng, pair);
    }
    chosen_samples.resize(half);
  }

  void validate(std::uint32_t allowed_samples, std::uint32_t past_timeslices, std::uint32_t period) const {
    std::uint64_t covered = static_cast<std::uint64_t>(chosen_samples.size()) * period + queued_samples.size();
    QB_ASSERT(covered == past_timeslices, "assertion failed: timeline covers {} slices, not {}", covered,
              past_timeslices);
    QB_ASSERT(queued_samples.size() <= period, "assertion failed: {} queued samples > period {}",
              queued_samples.size(), period);
    QB_ASSERT(chosen_samples.size() <= allowed_samples, "assertion failed: {} chosen samples > allowed {}",
              chosen_samples.size(), allowed_samples);
  }

  std::vector<T> queued_samples;
  std::vector<T> chosen_samples;
};

// The finished result: per key (in order of first appearance) its points.
template <class K, class T>
struct Timeline {
  std::vector<std::pair<K, std::vector<T>>> samples;
  std::uint32_t period = 1;

  // Slices covered by the points (saturating), 0 with no key.
  std::uint32_t number_of_timeslices() const {
    if (samples.empty()) return 0;
    std::uint64_t slices = static_cast<std::uint64_t>(samples.front().second.size()) * period;
    return slices > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(slices);
  }
};

// The timeline under construction. No lock of its own: its owner holds one around it.
// K needs equality and a keyed hash (hash_append).
template <class K, class T, class S>
class JobSamples {
 public:
  explicit JobSamples(std::uint32_t allowed_samples)
      : rng_(new_timeline_rng()),
        index_(support::new_random_hashmap<K, std::size_t>()),
        allowed_samples_(allowed_samples) {}

  // One slice: each key at most once.
  void add_time_slice(std::vector<std::pair<K, T>> items) {
    std::size_t last_queue_length = 0;
    seen_.assign(samples_.size(), false);
    for (auto& [key, item] : items) {
      auto [it, inserted] = index_.try_emplace(key, samples_.size());
      if (inserted) {
        samples_.emplace_back(key, Samples<T, S>(allowed_samples_, past_timeslices_, period_));
        seen_.push_back(false);
      }
      seen_[it->second] = true;
      last_queue_length = samples_[it->second].second.add_sample_for_time_slice(std::move(item));
    }
    for (std::size_t i = 0; i < samples_.size(); ++i) {
      if (!seen_[i]) last_queue_length = samples_[i].second.add_sample_for_time_slice(LifecycleDefault<T>::dead());
    }
    // Every key draws from the same generator state, so keys whose queues are equally
    // long pick the same position within the period.
    TimelineRng working = rng_;
    if (last_queue_length == period_) {
      for (auto& entry : samples_) {
        working = rng_;
        entry.second.choose_from_queued(working);
      }
    }
    rng_ = working;
    QB_ASSERT(!__builtin_add_overflow(past_timeslices_, 1u, &past_timeslices_),
              "{} (time slices)", support::wording::ADD_OVERFLOW);
    std::uint32_t full = 0;
    QB_ASSERT(!__builtin_mul_overflow(allowed_samples_, period_, &full), support::wording::MULTIPLY_OVERFLOW);
    if (past_timeslices_ == full) {
      QB_ASSERT(!__builtin_mul_overflow(period_, 2u, &period_), "{} (period)", support::wording::MULTIPLY_OVERFLOW);
      for (auto& entry : samples_) {
        working = rng_;
        entry.second.double_period(working);
      }
      rng_ = working;
    }
    validate();
  }

  // The invariants; checked only by the checking build.
  void validate() const {
    QB_CHECKING_ONLY(for (const auto& entry : samples_) entry.second.validate(allowed_samples_, past_timeslices_,
                                                                                period_);)
  }

  // Complete periods only: the incomplete last one is dropped.
  Timeline<K, T> finish() && {
    validate();
    Timeline<K, T> timeline;
    timeline.period = period_;
    timeline.samples.reserve(samples_.size());
    for (auto& [key, samples] : samples_) timeline.samples.emplace_back(key, std::move(samples.chosen_samples));
    return timeline;
  }

  std::uint32_t period() const { return period_; }
  std::uint32_t past_timeslices() const { return past_timeslices_; }
  std::size_t key_count() const { return samples_.size(); }
  const Samples<T, S>* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &samples_[it->second].second;
  }

 private:
  TimelineRng rng_;
  // Insertion-ordered: a key keeps its position once inserted and is never removed.
  std::vector<std::pair<K, Samples<T, S>>> samples_;
  support::HashMap<K, std::size_t> index_;
  // Per slice: which keys the slice named (by position).
  std::vector<bool> seen_;
  std::uint32_t allowed_samples_;
  std::uint32_t period_ = 1;
  std::uint32_t past_timeslices_ = 0;
};

}  // namespace quillbeam::perf
