/*
 * Checks RetryConfig::delay_for_attempt_ms against tabled waits for successive attempts, and which
 * WickError kinds is_retryable accepts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "retry/retry.h"

namespace bw {
namespace {

// config is initialized positionally. The cases show that its second value is the first wait, its
// third the cap and its fourth the multiplier.
struct DelayCase {
  const char* name;
  RetryConfig config;
  std::vector<uint64_t> waits;  // delay_for_attempt_ms(0), (1), ...
};

class DelayForAttemptTest : public testing::TestWithParam<DelayCase> {};

TEST_P(DelayForAttemptTest, Waits) {
  const auto& c = GetParam();
  for (uint32_t i = 0; i < c.waits.size(); ++i) {
    EXPECT_EQ(c.config.delay_for_attempt_ms(i), c.waits[i]) << "attempt " << i;
  }
}

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// In "truncates", 100 times 1.5 to the powers 1 to 4 gives 150, 225, 337.5 and 506.25, and the
// fractions are dropped. In "negative_multiplier_gives_zero", the wait at attempt 2 is 4000
// because the multiplier is raised to a power, not applied to a clamped previous wait. The first
// wait is never capped.
INSTANTIATE_TEST_SUITE_P(
    Cases, DelayForAttemptTest,
    testing::Values(
        DelayCase{"defaults", {}, {500, 1000, 2000, 4000}},
        DelayCase{"capped", {3, 500, 1500, 2.0}, {500, 1000, 1500, 1500}},
        DelayCase{"first_wait_is_not_capped", {3, 40000, 30000, 2.0}, {40000, 30000, 30000}},
        DelayCase{"multiplier_one", {3, 700, 30000, 1.0}, {700, 700, 700}},
        DelayCase{"truncates", {3, 100, 30000, 1.5}, {100, 150, 225, 337, 506}},
        DelayCase{"multiplier_below_one", {3, 1000, 30000, 0.5}, {1000, 500, 250}},
        DelayCase{"negative_multiplier_gives_zero", {3, 1000, 30000, -2.0}, {1000, 0, 4000}},
        DelayCase{"nan_gives_zero", {3, 1000, 30000, std::nan("")}, {1000, 0, 0}},
        DelayCase{"zero_delay", {3, 0, 30000, 2.0}, {0, 0, 0}},
        DelayCase{"saturates_then_caps", {3, 1000, kMax, 1e300}, {1000, kMax, kMax}},
        DelayCase{"infinite_multiplier", {3, 1, 5000, INFINITY}, {1, 5000}}),
    [](const auto& info) { return std::string(info.param.name); });

// API errors count as retryable only with 5xx statuses. Besides those, only rate limiting, network
// errors and timeouts are retryable.
TEST(IsRetryable, TransientKindsOnly) {
  EXPECT_TRUE(is_retryable(WickError::rate_limited("x")));
  EXPECT_TRUE(is_retryable(WickError::network("x")));
  EXPECT_TRUE(is_retryable(WickError::timeout("x")));
  EXPECT_TRUE(is_retryable(WickError::api(500, "x")));
  EXPECT_TRUE(is_retryable(WickError::api(503, "x")));
  EXPECT_FALSE(is_retryable(WickError::api(499, "x")));
  EXPECT_FALSE(is_retryable(WickError::api(418, "x")));
  EXPECT_FALSE(is_retryable(WickError::authentication("x")));
  EXPECT_FALSE(is_retryable(WickError::invalid_request("x")));
  EXPECT_FALSE(is_retryable(WickError::model_not_found("x")));
  EXPECT_FALSE(is_retryable(WickError::json("x")));
  EXPECT_FALSE(is_retryable(WickError::config("x")));
  EXPECT_FALSE(is_retryable(WickError::stream("x")));
  EXPECT_FALSE(is_retryable(WickError::internal("x")));
  EXPECT_FALSE(is_retryable(WickError::other("x")));
}

}  // namespace
}  // namespace bw
