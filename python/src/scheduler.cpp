// ScheduleType, JobStatus, OnceSchedule, IntervalSchedule and CronSchedule.
#include <fmt/format.h>

#include "kit/def.h"
#include "kit/registry.h"
#include "scheduler/job.h"
#include "scheduler/schedule.h"

namespace bw::py {
namespace {

using scheduler::CronSchedule;
using scheduler::IntervalSchedule;
using scheduler::JobStatus;
using scheduler::OnceSchedule;
using scheduler::ScheduleType;

// A schedule whose times would not fit in 64-bit milliseconds is refused rather than wrapped.
template <class T>
PyObject* or_overflow(std::optional<T> value, const char* arg) {
  // An empty optional means the core builder or the millisecond conversion overflowed; the error
  // names the Python argument, so IntervalSchedule.from_hours(n) with a huge n reports "hours".
  if (!value) {
    PyErr_Format(PyExc_OverflowError, "%s is too large to express in 64-bit milliseconds", arg);
    return nullptr;
  }
  // On success the schedule is moved into a new Python object of its bound class.
  return Class<T>::create(std::move(*value));
}

// Gives the lowercase true/false that cron_repr prints, as in valid=true.
const char* lower_bool(bool b) { return b ? "true" : "false"; }

// ---- ScheduleType, JobStatus ----

PyObject* make_schedule_type_type() {
  // Each enumerator is exposed under the zero-argument signature in its docstring, and the repr
  // shows name_of for the value, as in ScheduleType(cron).
  return Define<ScheduleType>("ScheduleType", "Schedule type.")
      .value<ScheduleType::kOnce>("once()\n--\n\nOne-time schedule.")
      .value<ScheduleType::kInterval>("interval()\n--\n\nInterval-based schedule.")
      .value<ScheduleType::kCron>("cron()\n--\n\nCron-based schedule.")
      .repr<[](ScheduleType t) { return fmt::format("ScheduleType({})", name_of(t)); }>()
      .make();
}

// Six statuses in all, exposed and printed the same way as ScheduleType.
PyObject* make_job_status_type() {
  return Define<JobStatus>("JobStatus", "Job status.")
      .value<JobStatus::kPending>("pending()\n--\n\nPending status.")
      .value<JobStatus::kRunning>("running()\n--\n\nRunning status.")
      .value<JobStatus::kCompleted>("completed()\n--\n\nCompleted status.")
      .value<JobStatus::kFailed>("failed()\n--\n\nFailed status.")
      .value<JobStatus::kCancelled>("cancelled()\n--\n\nCancelled status.")
      .value<JobStatus::kPaused>("paused()\n--\n\nPaused status.")
      .repr<[](JobStatus s) { return fmt::format("JobStatus({})", name_of(s)); }>()
      .make();
}

// ---- OnceSchedule ----

std::string once_repr(const OnceSchedule& s) {
  // upcoming() is optional, so the repr prints either Some(<ms>) or None.
  auto next = s.upcoming();
  return next ? fmt::format("OnceSchedule(next_run=Some({}))", *next)
              : std::string("OnceSchedule(next_run=None)");
}

// Three factories build the schedule (now, at, after_secs) and three methods read it; there is no
// init, so a OnceSchedule comes only from a factory.
PyObject* make_once_type() {
  using S = const OnceSchedule&;
  return Define<OnceSchedule>("OnceSchedule", "One-time schedule.")
      .method<[] { return OnceSchedule::now(); }>(
          "now()\n--\n\nCreate a schedule that runs immediately.")
      .method<[](uint64_t ms) { return OnceSchedule::at(ms); }>(
          "at(timestamp_ms)\n--\n\nCreate a schedule that runs at a specific timestamp (ms).")
      .method<[](uint64_t secs) {
        // checked_mul gives an empty result when secs * 1000 would not fit in 64 bits, such as any
        // secs above 18446744073709551 (2^64 / 1000).
        auto delay = scheduler::checked_mul(secs, 1000);
        // OnceSchedule::after also answers an optional, so an overflow in the conversion or inside
        // after ends in the same OverflowError naming secs.
        return or_overflow(delay ? OnceSchedule::after(*delay) : std::nullopt, "secs");
      }>("after_secs(secs)\n--\n\nCreate a schedule that runs after a delay (seconds).")
      .method<[](S s) { return s.upcoming(); }>("next_run($self)\n--\n\nGet next run time.")
      .method<[](S s) { return s.should_run(); }>(
          "should_run($self)\n--\n\nCheck if should run now.")
      .method<[](S s) { return s.executed; }>("is_exhausted($self)\n--\n\nCheck if exhausted.")
      .repr<&once_repr>()
      .make();
}

// ---- IntervalSchedule ----

// A duration as whole seconds ("300s"), seconds with a decimal fraction ("1.5s") or, below a
// second, milliseconds ("250ms").
std::string duration_text(uint64_t ms) {
  // Zero is special-cased so it prints "0s" rather than "0ms".
  if (ms == 0) return "0s";
  // Below a second milliseconds are shown as they are: 250 gives "250ms".
  if (ms < 1000) return fmt::format("{}ms", ms);
  // The part below a whole second, 500 for 1500 ms.
  uint64_t frac = ms % 1000;
  // Whole seconds print with no fraction: 300000 gives "300s".
  if (frac == 0) return fmt::format("{}s", ms / 1000);
  // Padded to three digits so leading zeros stay in place: 50 gives "050".
  std::string digits = fmt::format("{:03}", frac);
  // Trailing zeros are removed; since frac is not zero, at least one digit is nonzero and
  // find_last_not_of never returns npos. "050" becomes "05" and "500" becomes "5".
  digits.erase(digits.find_last_not_of('0') + 1);
  // 1050 gives "1.05s" and 1500 gives "1.5s".
  return fmt::format("{}.{}s", ms / 1000, digits);
}

// The interval prints as readable text rather than raw milliseconds, next to the number of runs so
// far.
std::string interval_repr(const IntervalSchedule& s) {
  return fmt::format("IntervalSchedule(interval={}, run_count={})", duration_text(s.interval_ms),
                     s.run_count);
}

// from_secs, from_mins and from_hours answer optionals that or_overflow turns into OverflowError;
// with_max_runs answers a plain copy and needs no check.
PyObject* make_interval_type() {
  using S = const IntervalSchedule&;
  return Define<IntervalSchedule>("IntervalSchedule", "Interval-based schedule.")
      .method<[](uint64_t n) { return or_overflow(IntervalSchedule::from_secs(n), "secs"); }>(
          "from_secs(secs)\n--\n\nCreate from seconds.")
      .method<[](uint64_t n) { return or_overflow(IntervalSchedule::from_mins(n), "mins"); }>(
          "from_mins(mins)\n--\n\nCreate from minutes.")
      .method<[](uint64_t n) { return or_overflow(IntervalSchedule::from_hours(n), "hours"); }>(
          "from_hours(hours)\n--\n\nCreate from hours.")
      .method<[](S s, uint64_t secs) {
        // Seconds are converted with the same overflow check as OnceSchedule.after_secs before the
        // delay is applied.
        auto delay = scheduler::checked_mul(secs, 1000);
        // with_initial_delay works on the const receiver and answers an optional copy, so the
        // original schedule keeps its old delay.
        return or_overflow(delay ? s.with_initial_delay(*delay) : std::nullopt, "secs");
      }>("with_initial_delay_secs($self, secs)\n--\n\nSet initial delay.")
      .method<[](S s, uint64_t max) { return s.with_max_runs(max); }>(
          "with_max_runs($self, max)\n--\n\nSet maximum runs.")
      .method<[](S s) { return s.upcoming(); }>("next_run($self)\n--\n\nGet next run time.")
      .method<[](S s) { return s.should_run(); }>(
          "should_run($self)\n--\n\nCheck if should run now.")
      .method<[](S s) { return s.run_count; }>("run_count($self)\n--\n\nGet run count.")
      .repr<&interval_repr>()
      .make();
}

// ---- CronSchedule ----

std::string cron_repr(const CronSchedule& s) {
  // The expression is put between single quotes as it stands, with no escaping, so a quote inside
  // it shows unchanged.
  return fmt::format("CronSchedule(expression='{}', valid={})", s.expression,
                     lower_bool(s.is_valid()));
}

// An invalid expression is still accepted by the constructor; is_valid() and the repr's valid=
// show whether it parsed.
PyObject* make_cron_type() {
  using S = const CronSchedule&;
  // The presets are bound from static member functions and take no self, so they are called on the
  // class, as in CronSchedule.daily_at(9).
  return Define<CronSchedule>("CronSchedule",
                              "CronSchedule(expression)\n--\n\nCron-based schedule.")
      .init<[](std::string expression) { return CronSchedule::make(std::move(expression)); }>()
      .method<&CronSchedule::every_minute>("every_minute()\n--\n\nEvery minute.")
      .method<&CronSchedule::hourly>("hourly()\n--\n\nEvery hour.")
      .method<&CronSchedule::daily>("daily()\n--\n\nEvery day at midnight.")
      .method<&CronSchedule::daily_at>("daily_at(hour)\n--\n\nEvery day at a specific hour.")
      .method<&CronSchedule::weekly>("weekly()\n--\n\nEvery week on Sunday.")
      .method<&CronSchedule::monthly>("monthly()\n--\n\nEvery month on the 1st.")
      .method<[](S s, uint64_t max) { return s.with_max_runs(max); }>(
          "with_max_runs($self, max)\n--\n\nSet maximum runs.")
      .prop<&CronSchedule::expression>("expression", "Get the cron expression.")
      .method<[](S s) { return s.is_valid(); }>(
          "is_valid($self)\n--\n\nCheck if expression is valid.")
      .method<[](S s) { return s.upcoming(); }>("next_run($self)\n--\n\nGet next run time.")
      .method<[](S s) { return s.should_run(); }>(
          "should_run($self)\n--\n\nCheck if should run now.")
      .repr<&cron_repr>()
      .make();
}

// Five registrars, one per class, each pairing the Python name with its type factory.
Registrar reg_schedule_type("ScheduleType", make_schedule_type_type);
Registrar reg_job_status("JobStatus", make_job_status_type);
Registrar reg_once("OnceSchedule", make_once_type);
Registrar reg_interval("IntervalSchedule", make_interval_type);
Registrar reg_cron("CronSchedule", make_cron_type);

}  // namespace
}  // namespace bw::py
