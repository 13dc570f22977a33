// Passive schedules: they compute the next time to run and compare it with the clock, but
// never advance themselves; whoever runs the job decides what a run changes.
//
// Times are UTC milliseconds since the Unix epoch. Operations that read the clock come in two
// forms: one taking `now_ms` (deterministic, for callers and tests) and one reading now_millis().
// Constructors that add or multiply give nothing when the result would not fit in 64 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "scheduler/cron.h"
#include "text/clock.h"

namespace bw::scheduler {

inline uint64_t now_millis() { return unix_millis(); }

std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b);
std::optional<uint64_t> checked_add(uint64_t a, uint64_t b);

struct CronSchedule {
  std::string expression;
  std::optional<ParsedCron> parsed;  // absent when the expression does not parse
  std::optional<uint64_t> next_run;  // computed once, at creation
  std::optional<uint64_t> max_runs;
  uint64_t run_count = 0;

  // Never fails: an expression that does not parse gives an invalid schedule.
  static CronSchedule make(std::string expression, uint64_t now_ms);
  static CronSchedule make(std::string expression) { return make(std::move(expression), now_millis()); }

  static CronSchedule every_minute() { return make("* * * * *"); }
  static CronSchedule hourly() { return make("0 * * * *"); }
  static CronSchedule daily() { return make("0 0 * * *"); }
  static CronSchedule weekly() { return make("0 0 * * 0"); }
  static CronSchedule monthly() { return make("0 0 1 * *"); }
  // Hours past 23 mean 23.
  static CronSchedule daily_at(uint8_t hour);

  CronSchedule with_max_runs(uint64_t max) const;

  bool is_valid() const { return parsed.has_value(); }
  bool is_exhausted() const { return max_runs && run_count >= *max_runs; }
  // The next run unless exhausted.
  std::optional<uint64_t> upcoming() const;
  bool should_run(uint64_t now_ms) const;
  bool should_run() const { return should_run(now_millis()); }
};

struct IntervalSchedule {
  uint64_t interval_ms = 0;
  uint64_t next_run_ms = 0;
  uint64_t run_count = 0;
  std::optional<uint64_t> max_runs;

  // The first run is due at `now_ms`.
  static IntervalSchedule every(uint64_t interval_ms, uint64_t now_ms) {
    return {interval_ms, now_ms, 0, std::nullopt};
  }
  static std::optional<IntervalSchedule> from_secs(uint64_t secs);
  static std::optional<IntervalSchedule> from_mins(uint64_t mins);
  static std::optional<IntervalSchedule> from_hours(uint64_t hours);

  // The first run moves to `now_ms + delay_ms`.
  std::optional<IntervalSchedule> with_initial_delay(uint64_t delay_ms, uint64_t now_ms) const;
  std::optional<IntervalSchedule> with_initial_delay(uint64_t delay_ms) const {
    return with_initial_delay(delay_ms, now_millis());
  }
  IntervalSchedule with_max_runs(uint64_t max) const;

  bool is_exhausted() const { return max_runs && run_count >= *max_runs; }
  std::optional<uint64_t> upcoming() const;
  bool should_run(uint64_t now_ms) const { return !is_exhausted() && now_ms >= next_run_ms; }
  bool should_run() const { return should_run(now_millis()); }
};

struct OnceSchedule {
  uint64_t run_at_ms = 0;
  bool executed = false;

  static OnceSchedule at(uint64_t timestamp_ms) { return {timestamp_ms, false}; }
  static OnceSchedule now() { return at(now_millis()); }
  static std::optional<OnceSchedule> after(uint64_t delay_ms, uint64_t now_ms);
  static std::optional<OnceSchedule> after(uint64_t delay_ms) {
    return after(delay_ms, now_millis());
  }

  std::optional<uint64_t> upcoming() const;
  bool should_run(uint64_t now_ms) const { return !executed && now_ms >= run_at_ms; }
  bool should_run() const { return should_run(now_millis()); }
};

}  // namespace bw::scheduler
