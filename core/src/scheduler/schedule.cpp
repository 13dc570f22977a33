/*
 * Builds and queries the three schedule kinds: overflow-checked arithmetic guards every derived
 * time, each builder copies the schedule and changes one field, and upcoming() hides the next time
 * once a run limit is reached or the one-shot has run. No method here changes run_count, next_run
 * or executed on an existing schedule.
 */
#include "scheduler/schedule.h"

#include <algorithm>

namespace bw::scheduler {

std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  // The compiler builtin reports a product that wraps past 64 bits, and the result then gives
  // nothing.
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// ---- CronSchedule ----

CronSchedule CronSchedule::make(std::string expression, uint64_t now_ms) {
  CronSchedule s;
  // Parsed before expression is moved, since parse reads the string the move would empty.
  s.parsed = parse(expression);
  // next_run stays empty for text that does not parse or a pattern that never matches.
  if (s.parsed) s.next_run = calculate_next(*s.parsed, now_ms);
  s.expression = std::move(expression);
  return s;
}

CronSchedule CronSchedule::daily_at(uint8_t hour) {
  // Hours are clamped: 30 gives "0 23 * * *".
  return make("0 " + std::to_string(std::min<unsigned>(hour, 23)) + " * * *");
}

CronSchedule CronSchedule::with_max_runs(uint64_t max) const {
  CronSchedule s = *this;
  s.max_runs = max;
  return s;
}

std::optional<uint64_t> CronSchedule::upcoming() const {
  if (is_exhausted()) return std::nullopt;
  return next_run;
}

bool CronSchedule::should_run(uint64_t now_ms) const {
  auto next = upcoming();
  // False when exhausted or when no next run exists.
  return next && now_ms >= *next;
}

// ---- IntervalSchedule ----

std::optional<IntervalSchedule> IntervalSchedule::from_secs(uint64_t secs) {
  // A count whose milliseconds exceed 64 bits gives nothing instead of a wrapped interval.
  auto ms = checked_mul(secs, 1000);
  if (!ms) return std::nullopt;
  return every(*ms, now_millis());
}

std::optional<IntervalSchedule> IntervalSchedule::from_mins(uint64_t mins) {
  auto ms = checked_mul(mins, 60'000);
  if (!ms) return std::nullopt;
  return every(*ms, now_millis());
}

std::optional<IntervalSchedule> IntervalSchedule::from_hours(uint64_t hours) {
  auto ms = checked_mul(hours, 3'600'000);
  if (!ms) return std::nullopt;
  return every(*ms, now_millis());
}

std::optional<IntervalSchedule> IntervalSchedule::with_initial_delay(uint64_t delay_ms,
                                                                     uint64_t now_ms) const {
  auto at = checked_add(now_ms, delay_ms);
  if (!at) return std::nullopt;
  IntervalSchedule s = *this;
  s.next_run_ms = *at;
  return s;
}

IntervalSchedule IntervalSchedule::with_max_runs(uint64_t max) const {
  IntervalSchedule s = *this;
  s.max_runs = max;
  return s;
}

std::optional<uint64_t> IntervalSchedule::upcoming() const {
  if (is_exhausted()) return std::nullopt;
  return next_run_ms;
}

// ---- OnceSchedule ----

std::optional<OnceSchedule> OnceSchedule::after(uint64_t delay_ms, uint64_t now_ms) {
  auto at_ms = checked_add(now_ms, delay_ms);
  if (!at_ms) return std::nullopt;
  return at(*at_ms);
}

std::optional<uint64_t> OnceSchedule::upcoming() const {
  if (executed) return std::nullopt;
  return run_at_ms;
}

}  // namespace bw::scheduler
