/*
 * Tests that the automation builder's interval units agree and that intervals too large to
 * represent give no result.
 */
#include <gtest/gtest.h>

#include <limits>

#include "automation/types.h"

namespace bw::automation {
namespace {

TEST(AutomationBuilder, IntervalUnitsAgree) {
  auto b = AutomationBuilder::make("x");
  auto two_minutes = b.every_minutes(2)->build().schedule;
  EXPECT_EQ(two_minutes, ScheduleConfig::interval(120));
  EXPECT_EQ(two_minutes, b.every_seconds(120).build().schedule);
  EXPECT_EQ(b.every_hours(1)->build().schedule, ScheduleConfig::interval(3600));
  EXPECT_EQ(b.cron("0 0 * * *").build().schedule, ScheduleConfig::cron("0 0 * * *"));
  // b itself still builds a one-off schedule, so each schedule call above left b unchanged.
  EXPECT_EQ(b.build().schedule, ScheduleConfig::once());
}

TEST(AutomationBuilder, IntervalsThatOverflowGiveNothing) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  auto b = AutomationBuilder::make("x");
  // max/60 + 1 minutes overflows uint64 when multiplied by 60, so the builder gives an empty
  // result; max/60 still fits.
  EXPECT_FALSE(b.every_minutes(max / 60 + 1));
  EXPECT_TRUE(b.every_minutes(max / 60));
  EXPECT_FALSE(b.every_hours(max / 3600 + 1));
}

}  // namespace
}  // namespace bw::automation
