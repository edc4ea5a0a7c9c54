/*
 * Checks the per-thread counter that decides whether tracking is on: it starts at a sentinel,
 * enabling brings it to zero, and each live NoTracking guard adds one. Misuse has to abort, which
 * the death tests cover.
 */
#include "support/tracking_gate.h"

#include <thread>

#include <gtest/gtest.h>

namespace quillbeam::support {
namespace {

// Each case runs on a fresh thread: the gate is per thread and starts at the sentinel.
template <class F>
void on_new_thread(F f) {
  std::thread t(f);
  t.join();
}

TEST(TrackingGate, NewThreadIsNeverEnabledUntilEnabledOnce) {
  on_new_thread([] {
    EXPECT_EQ(should_not_track_counter(), kTrackingNeverEnabled);
    EXPECT_FALSE(should_track());
    enable_tracking_on_thread_start();
    EXPECT_TRUE(should_track());
  });
}

TEST(TrackingGate, GuardsNest) {
  on_new_thread([] {
    enable_tracking_on_thread_start();
    {
      NoTracking a;
      {
        NoTracking b;
        // One for each live guard; leaving the inner scope brings it back to 1, so tracking is
        // still off there.
        EXPECT_EQ(should_not_track_counter(), 2u);
      }
      EXPECT_TRUE(should_not_track());
    }
    EXPECT_TRUE(should_track());
  });
}

TEST(TrackingGate, ForeverOutlivesEveryOtherGuard) {
  on_new_thread([] {
    enable_tracking_on_thread_start();
    // This count is never given back, so each guard in the loop goes from 1 to 2 and back, never
    // to 0.
    NoTracking::forever(prevent_tracking());
    for (int i = 0; i < 3; ++i) {
      NoTracking g;
    }
    EXPECT_TRUE(should_not_track());
    EXPECT_EQ(should_not_track_counter(), 1u);
  });
}

TEST(TrackingGate, MovedGuardReleasesOnce) {
  on_new_thread([] {
    enable_tracking_on_thread_start();
    {
      NoTracking a;
      NoTracking b(std::move(a));
      // The move hands over the one count. If both guards released it, the counter would drop
      // below zero.
      EXPECT_EQ(should_not_track_counter(), 1u);
    }
    EXPECT_TRUE(should_track());
  });
}

TEST(TrackingGateDeathTest, EnablingTwiceAborts) {
  // The thread is started inside the death statement, so the abort ends the child process and not
  // the test run.
  EXPECT_DEATH(on_new_thread([] {
                 enable_tracking_on_thread_start();
                 enable_tracking_on_thread_start();
               }),
               "");
}

TEST(TrackingGateDeathTest, ReleasingBelowZeroAborts) {
  EXPECT_DEATH(on_new_thread([] {
                 enable_tracking_on_thread_start();
                 // Enabling left the counter at zero with no guard alive, so a single release is
                 // already too many.
                 decrement_prevent_tracking_counter();
               }),
               "");
}

TEST(UnsampledMemory, ThreadCounterIsPerThread) {
  ThreadUnsampledMemory m;
  m.set(77);
  on_new_thread([] { EXPECT_EQ(ThreadUnsampledMemory().get(), 0u); });
  EXPECT_EQ(m.get(), 77u);
  // Clears this thread's counter so that later tests on it do not start from 77.
  m.set(0);
}

}  // namespace
}  // namespace quillbeam::support
