/*
 * Tests cron field and expression parsing, next-run calculation and the schedule types.
 * calculate_next is checked against fixed cases and against reference_next, a day-by-day
 * std::chrono walk, on random expressions and instants. The schedule tests require should_run to
 * change nothing and arithmetic that overflows to give an empty result.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <random>
#include <string>

#include "scheduler/cron.h"
#include "scheduler/schedule.h"

namespace bw::scheduler {
namespace {

using V = std::vector<uint8_t>;

// Each field is parsed within min..max. want holds the sorted, deduplicated values, or nullopt
// when the text must be rejected.
struct FieldCase {
  const char* text;
  uint8_t min, max;
  std::optional<V> want;
};

class ParseFieldTest : public testing::TestWithParam<FieldCase> {};

TEST_P(ParseFieldTest, Values) {
  const auto& c = GetParam();
  EXPECT_EQ(parse_field(c.text, c.min, c.max), c.want) << c.text;
}

// Accepted cases show that a step larger than the range keeps only the minimum, that duplicates
// and overlapping ranges merge, and that a leading plus and leading zeros are allowed. Rejected
// ones include descending ranges, steps of 0 or above 255, values out of range, empty items, steps
// on ranges or single values, names and non-ASCII digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFieldTest,
    testing::Values(FieldCase{"*", 0, 6, V{0, 1, 2, 3, 4, 5, 6}},
                    FieldCase{"*/15", 0, 59, V{0, 15, 30, 45}},
                    FieldCase{"*/5", 1, 12, V{1, 6, 11}},  // steps count from the minimum
                    FieldCase{"*/255", 0, 59, V{0}},
                    FieldCase{"5,1,5", 0, 59, V{1, 5}},
                    FieldCase{"3-5,4-6", 0, 59, V{3, 4, 5, 6}},
                    FieldCase{"7-7", 0, 59, V{7}},
                    FieldCase{"+7,007", 0, 59, V{7}},
                    FieldCase{"+1-+2", 0, 59, V{1, 2}},
                    FieldCase{"0000000000000000000000009", 0, 59, V{9}},
                    FieldCase{"10-5", 0, 59, std::nullopt},
                    FieldCase{"*/0", 0, 59, std::nullopt},
                    FieldCase{"*/256", 0, 59, std::nullopt},
                    FieldCase{"60", 0, 59, std::nullopt},
                    FieldCase{"7", 0, 6, std::nullopt},
                    FieldCase{"0", 1, 31, std::nullopt},
                    FieldCase{"1,,2", 0, 59, std::nullopt},
                    FieldCase{"1,", 0, 59, std::nullopt},
                    FieldCase{"", 0, 59, std::nullopt},
                    FieldCase{"-5", 0, 59, std::nullopt},
                    FieldCase{"1-2-3", 0, 59, std::nullopt},
                    FieldCase{"1-10/2", 0, 59, std::nullopt},
                    FieldCase{"5/2", 0, 59, std::nullopt},
                    FieldCase{"*/", 0, 59, std::nullopt},
                    FieldCase{"**", 0, 59, std::nullopt},
                    FieldCase{"+", 0, 59, std::nullopt},
                    FieldCase{"++1", 0, 59, std::nullopt},
                    FieldCase{"MON", 0, 6, std::nullopt},
                    FieldCase{"?", 1, 31, std::nullopt},
                    FieldCase{"L", 1, 31, std::nullopt},
                    FieldCase{"\xd9\xa3", 0, 59, std::nullopt}));  // ARABIC-INDIC DIGIT THREE

// Fields may be separated by Unicode white space as well as ASCII. Exactly five fields are needed,
// day of week stops at 6, and a control character is not a separator.
TEST(CronParse, FieldsAndWhiteSpace) {
  auto p = parse(" \t0\xe2\x80\x83 12\xc2\xa0*/10 1,7 1-5\n");  // EM SPACE, NO-BREAK SPACE
  ASSERT_TRUE(p);
  EXPECT_EQ(p->minutes, V{0});
  EXPECT_EQ(p->hours, V{12});
  EXPECT_EQ(p->days_of_month, (V{1, 11, 21, 31}));
  EXPECT_EQ(p->months, (V{1, 7}));
  EXPECT_EQ(p->days_of_week, (V{1, 2, 3, 4, 5}));
  for (const char* bad : {"", "0 0 * *", "0 0 * * * *", "0 0 * * 7", "0 0 0 * *", "0 0 * 13 *",
                          "0 24 * * *", "0\x01" "0 * * *"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
}

// Reference: walks the calendar day by day with std::chrono, then takes the first allowed
// hour and minute of the first matching day.
std::optional<uint64_t> reference_next(const ParsedCron& c, uint64_t now_ms) {
  using namespace std::chrono;
  auto allowed = [](const V& v, unsigned x) { return std::find(v.begin(), v.end(), x) != v.end(); };
  // start is the first whole minute strictly after now_ms, in seconds. For example, 90000 ms gives
  // 60 + 60 = 120, so an instant exactly on a minute boundary skips that minute.
  const uint64_t start = now_ms / 60000 * 60 + 60;
  sys_days day{days{static_cast<int64_t>(start / 86400)}};
  const unsigned start_minute_of_day = start % 86400 / 60;
  // 146097 days is one full 400-year Gregorian cycle and a multiple of 7, so dates and weekdays
  // repeat after it. If no matching day exists in this window plus two days, none ever does.
  for (int i = 0; i < 146097 + 2; ++i, day += days{1}) {
    year_month_day ymd{day};
    // Month, day of month and weekday must all match. c_encoding numbers Sunday as 0.
    if (!allowed(c.months, static_cast<unsigned>(ymd.month())) ||
        !allowed(c.days_of_month, static_cast<unsigned>(ymd.day())) ||
        !allowed(c.days_of_week, weekday{day}.c_encoding())) {
      continue;
    }
    // Only the first day starts at the start minute. Later days start at midnight.
    for (unsigned m = i == 0 ? start_minute_of_day : 0; m < 1440; ++m) {
      if (allowed(c.hours, m / 60) && allowed(c.minutes, m % 60)) {
        auto secs = static_cast<uint64_t>(day.time_since_epoch().count()) * 86400 + m * 60;
        return secs * 1000;
      }
    }
  }
  return std::nullopt;
}

struct NextCase {
  const char* expression;
  uint64_t now_ms;
  std::optional<uint64_t> want;
};

class CalculateNextTest : public testing::TestWithParam<NextCase> {};

// Each case must hold for both calculate_next and reference_next, so the table also checks the
// reference.
TEST_P(CalculateNextTest, Next) {
  const auto& c = GetParam();
  auto p = parse(c.expression);
  ASSERT_TRUE(p);
  EXPECT_EQ(calculate_next(*p, c.now_ms), c.want) << c.expression;
  EXPECT_EQ(reference_next(*p, c.now_ms), c.want) << c.expression;
}

constexpr uint64_t k20240315_101530 = 1710497730000;

// Impossible dates, such as February 30 or the 31st of a 30-day month, give nullopt. At time 0 the
// daily midnight is the current minute, so the next one is 86400000.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalculateNextTest,
    testing::Values(
        NextCase{"* * * * *", k20240315_101530, 1710497760000},    // 10:16:00
        NextCase{"* * * * *", 1710497700000, 1710497760000},       // from 10:15:00.000
        NextCase{"0 0 15 * *", k20240315_101530, 1713139200000},   // 2024-04-15
        NextCase{"0 0 31 * *", 1712707200000, 1717113600000},      // 2024-04-10 -> 05-31
        NextCase{"0 0 29 2 *", 1709251200000, 1835395200000},      // 2024-03-01 -> 2028-02-29
        NextCase{"0 0 29 2 1", 1709251200000, 2340316800000},      // Monday leap day, 2044
        NextCase{"0 0 1 1 *", 1735689570000, 1735689600000},       // over the new year
        NextCase{"59 23 31 12 *", 1735689540000, 1767225540000},   // the current minute is skipped
        NextCase{"0 0 * * 0", k20240315_101530, 1710633600000},    // Friday -> Sunday 03-17
        NextCase{"0 0 13 * 5", k20240315_101530, 1726185600000},   // Friday the 13th: 2024-09-13
        NextCase{"0 0 30 2 *", k20240315_101530, std::nullopt},
        NextCase{"0 0 31 4,6,9,11 *", k20240315_101530, std::nullopt},
        NextCase{"0 0 * * *", 0, 86400000},
        NextCase{"0 0 1 3 *", 4107456000000, 4107542400000}));     // 2100 is not a leap year

// Kinds 0 and 1 both give "*", so a wildcard comes up twice as often as each other shape.
TEST(CalculateNext, AgreesWithDayByDayWalk) {
  std::mt19937_64 rng(15);
  auto pick = [&](unsigned min, unsigned max) -> std::string {
    std::uniform_int_distribution<unsigned> kind(0, 5), val(min, max);
    switch (kind(rng)) {
      case 0:
      case 1:
        return "*";
      case 2:
        // The step can reach max and so exceed the range.
        return "*/" + std::to_string(std::uniform_int_distribution<unsigned>(1, max)(rng));
      case 3: {
        unsigned a = val(rng), b = val(rng);
        // The smaller value comes first, so every generated range is valid.
        return std::to_string(std::min(a, b)) + "-" + std::to_string(std::max(a, b));
      }
      case 4:
        return std::to_string(val(rng)) + "," + std::to_string(val(rng));
      default:
        return std::to_string(val(rng));
    }
  };
  // Spread over 1970..2400, with sub-minute parts.
  std::uniform_int_distribution<uint64_t> when(0, 13'569'465'600'000ULL);
  int found = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string e = pick(0, 59) + " " + pick(0, 23) + " " + pick(1, 31) + " " + pick(1, 12) +
                    " " + pick(0, 6);
    auto p = parse(e);
    ASSERT_TRUE(p) << e;
    uint64_t now = when(rng);
    auto got = calculate_next(*p, now);
    ASSERT_EQ(got, reference_next(*p, now)) << e << " at " << now;
    found += got.has_value();
  }
  // At least 2500 of the 3000 rounds must find a next run, so the comparisons are not mostly
  // between empty results.
  EXPECT_GT(found, 2500);
}

// From the largest time there is no later minute, so the result is empty. Just below it, the last
// reachable whole minute is returned without wrapping around.
TEST(CalculateNext, EndOfTimeGivesNothing) {
  auto p = parse("* * * * *");
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(calculate_next(*p, max), std::nullopt);
  EXPECT_EQ(calculate_next(*p, max / 1000 * 1000 - 120'000), max / 60000 * 60000 - 60'000);
}

// should_run neither advances next_run nor counts a run. A limit of zero runs, or an invalid
// expression, is never due, even at the largest time.
TEST(Schedules, DueIsAPureComparison) {
  auto cron = CronSchedule::make("*/5 * * * *", k20240315_101530);
  ASSERT_EQ(cron.next_run, 1710498000000u);  // 10:20
  EXPECT_FALSE(cron.should_run(1710497999999));
  EXPECT_TRUE(cron.should_run(1710498000000));
  EXPECT_TRUE(cron.should_run(1710498000000));  // still due: nothing advanced
  EXPECT_EQ(cron.run_count, 0u);
  EXPECT_FALSE(cron.with_max_runs(0).should_run(1710498000000));

  auto invalid = CronSchedule::make("nope", k20240315_101530);
  EXPECT_FALSE(invalid.is_valid());
  EXPECT_FALSE(invalid.should_run(std::numeric_limits<uint64_t>::max()));

  // The due time is the delay plus the second argument: 60000 + 1000 = 61000 here, and 5 + 10 = 15
  // for OnceSchedule::after.
  auto interval = IntervalSchedule::every(10'000, 1000).with_initial_delay(60'000, 1000);
  ASSERT_TRUE(interval);
  EXPECT_FALSE(interval->should_run(60'999));
  EXPECT_TRUE(interval->should_run(61'000));
  EXPECT_EQ(OnceSchedule::after(5, 10)->run_at_ms, 15u);
}

// max / 1000 seconds still fits in milliseconds, but one more overflows and gives an empty result.
// The same holds for hours at max / 3600000 and for the delay sums.
TEST(Schedules, ProductsAndSumsThatOverflowGiveNothing) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  EXPECT_FALSE(IntervalSchedule::from_secs(max / 1000 + 1));
  EXPECT_TRUE(IntervalSchedule::from_secs(max / 1000));
  EXPECT_FALSE(IntervalSchedule::from_hours(max / 3'600'000 + 1));
  EXPECT_FALSE(IntervalSchedule::every(1, 0).with_initial_delay(max, 1));
  EXPECT_FALSE(OnceSchedule::after(max, 1));
}

}  // namespace
}  // namespace bw::scheduler
