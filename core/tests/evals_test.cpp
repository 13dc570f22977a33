#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "evals/suite.h"

namespace bw::evals {
namespace {

// Python has no way to make these records, so their texts are pinned here.
TEST(SuiteReprTest, Stats) {
  SuiteStats s{10, 7, 3, 0.745, 0.7, 1234};
  EXPECT_EQ(repr(s), "SuiteStats(passed=7/10, avg_score=0.74, duration=1234ms)");
  s.avg_score = 1.0;
  EXPECT_EQ(repr(s), "SuiteStats(passed=7/10, avg_score=1.00, duration=1234ms)");
  s.avg_score = std::nan("");
  EXPECT_EQ(repr(s), "SuiteStats(passed=7/10, avg_score=NaN, duration=1234ms)");
}

TEST(SuiteReprTest, ResultAllPassedComparesCounts) {
  SuiteResult r{{EvalResult::pass()}, SuiteStats{2, 2, 0, 1.0, 1.0, 5}};
  EXPECT_TRUE(r.all_passed());
  EXPECT_EQ(repr(r), "SuiteResult(passed=2/2, all_passed=true)");
  r.stats.passed = 1;
  EXPECT_FALSE(r.all_passed());
  EXPECT_EQ(repr(r), "SuiteResult(passed=1/2, all_passed=false)");
  EXPECT_TRUE(SuiteResult{}.all_passed());  // an empty suite has no failures
}

}  // namespace
}  // namespace bw::evals
