#include "runtime/memory.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using bw::rt::BurstTracker;

// Replays in-flight counts: a positive step starts that many items, a negative one finishes
// them; returns the in-flight counts at which a release was asked for.
std::vector<size_t> releases(BurstTracker& tracker, const std::vector<int>& steps) {
  std::vector<size_t> at;
  size_t in_flight = 0;
  for (int step : steps) {
    for (int i = 0; i < step; ++i) tracker.started(++in_flight);
    for (int i = 0; i < -step; ++i) {
      if (tracker.finished(--in_flight)) at.push_back(in_flight);
    }
  }
  return at;
}

TEST(BurstTracker, ReleasesOnceWhenABurstHasDrained) {
  BurstTracker tracker(100, 1'000'000);
  EXPECT_EQ(releases(tracker, {400, -300, -100}), (std::vector<size_t>{100}));
  // A small burst afterwards does not count.
  EXPECT_EQ(releases(tracker, {99, -99}), (std::vector<size_t>{}));
  EXPECT_EQ(releases(tracker, {100, -100}), (std::vector<size_t>{25}));
}

TEST(BurstTracker, ReleasesPeriodicallyUnderSteadyLoad) {
  BurstTracker tracker(1000, 10);
  std::vector<int> steps;
  for (int i = 0; i < 30; ++i) steps.insert(steps.end(), {1, -1});
  EXPECT_EQ(releases(tracker, steps).size(), 3u);
}

}  // namespace
