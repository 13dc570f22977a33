import calendar
import inspect
import time
from datetime import datetime, timedelta, timezone

import pytest

from brasswick import CronSchedule, IntervalSchedule, JobStatus, OnceSchedule, ScheduleType

U64_MAX = 2**64 - 1


def reference_next(expression, now_ms):
    """The first minute after the current one that matches every field, found by walking the
    calendar one day at a time (None when nothing matches within the 400-year cycle)."""

    def values(field, lo, hi):
        out = set()
        for item in field.split(","):
            if item == "*":
                out |= set(range(lo, hi + 1))
            elif item.startswith("*/"):
                out |= set(range(lo, hi + 1, int(item[2:])))
            elif "-" in item:
                a, b = item.split("-")
                out |= set(range(int(a), int(b) + 1))
            else:
                out.add(int(item))
        return out

    minute, hour, dom, month, dow = (
        values(f, lo, hi)
        for f, (lo, hi) in zip(
            expression.split(), [(0, 59), (0, 23), (1, 31), (1, 12), (0, 6)]
        )
    )
    start = datetime.fromtimestamp(now_ms // 60000 * 60 + 60, timezone.utc)
    day = start.replace(hour=0, minute=0)
    for _ in range(146097 + 2):
        if day.month in month and day.day in dom and (day.weekday() + 1) % 7 in dow:
            for h in sorted(hour):
                for m in sorted(minute):
                    t = day.replace(hour=h, minute=m)
                    if t >= start:
                        return calendar.timegm(t.timetuple()) * 1000
        day += timedelta(days=1)
    return None


def made_now(factory):
    """Calls factory() and returns (result, clock before, clock after) in milliseconds."""
    before = time.time_ns() // 1_000_000
    made = factory()
    after = time.time_ns() // 1_000_000
    return made, before, after


class TestSurface:
    def test_signatures_and_docs(self):
        assert CronSchedule.__doc__ == "Cron-based schedule."
        assert str(inspect.signature(CronSchedule)) == "(expression)"
        assert str(inspect.signature(CronSchedule.daily_at)) == "(hour)"
        assert str(inspect.signature(CronSchedule.with_max_runs)) == "(self, /, max)"
        assert CronSchedule.expression.__doc__ == "Get the cron expression."
        assert str(inspect.signature(OnceSchedule.at)) == "(timestamp_ms)"
        assert OnceSchedule.at.__doc__ == "Create a schedule that runs at a specific timestamp (ms)."
        assert IntervalSchedule.with_initial_delay_secs.__doc__ == "Set initial delay."
        assert JobStatus.paused.__doc__ == "Paused status."

    @pytest.mark.parametrize("cls", [IntervalSchedule, OnceSchedule, ScheduleType, JobStatus])
    def test_no_constructor(self, cls):
        with pytest.raises(TypeError):
            cls()

    @pytest.mark.parametrize(
        "value, text",
        [
            (ScheduleType.once(), "ScheduleType(Once)"),
            (ScheduleType.interval(), "ScheduleType(Interval)"),
            (ScheduleType.cron(), "ScheduleType(Cron)"),
            (JobStatus.pending(), "JobStatus(Pending)"),
            (JobStatus.running(), "JobStatus(Running)"),
            (JobStatus.completed(), "JobStatus(Completed)"),
            (JobStatus.failed(), "JobStatus(Failed)"),
            (JobStatus.cancelled(), "JobStatus(Cancelled)"),
            (JobStatus.paused(), "JobStatus(Paused)"),
        ],
    )
    def test_enumeration_reprs(self, value, text):
        assert repr(value) == text

    def test_enumeration_values_are_new_objects(self):
        assert JobStatus.paused() is not JobStatus.paused()


class TestCronParsing:
    @pytest.mark.parametrize(
        "expression",
        [
            "* * * * *",
            "*/15 * * * *",
            "5,1,5 * * * *",
            "  0   0 * * *  ",
            "0\t0\n* * *",
            "0\u20030 * * *",  # EM SPACE is white space too
            "+5 007 1-31 1,12 0-6",
            "59 23 31 12 6",
            "*/255 * * * *",
            "0 0 31 * *",
            "0 0 30 2 *",
        ],
    )
    def test_valid(self, expression):
        s = CronSchedule(expression)
        assert s.is_valid()
        assert s.expression == expression
        assert repr(s) == f"CronSchedule(expression='{expression}', valid=true)"

    @pytest.mark.parametrize(
        "expression",
        [
            "",
            "0 0 * *",
            "0 0 * * * *",
            "10-5 * * * *",
            "*/0 * * * *",
            "60 * * * *",
            "0 24 * * *",
            "0 0 0 * *",
            "0 0 32 * *",
            "0 0 * 0 *",
            "0 0 * 13 *",
            "0 0 * * 7",
            "1,,2 * * * *",
            "1, * * * *",
            "-1 * * * *",
            "1-2-3 * * * *",
            "1-10/2 * * * *",
            "5/2 * * * *",
            "256 * * * *",
            "0 0 * * MON",
            "0 0 * JAN *",
            "0 0 ? * *",
            "0 0 L * *",
            "@daily",
            "0 0 * * \u0663",  # ARABIC-INDIC DIGIT THREE is not an ASCII digit
        ],
    )
    def test_invalid_never_raises(self, expression):
        s = CronSchedule(expression)
        assert not s.is_valid()
        assert s.next_run() is None
        assert not s.should_run()
        assert repr(s) == f"CronSchedule(expression='{expression}', valid=false)"

    @pytest.mark.parametrize(
        "call, error",
        [
            (lambda: CronSchedule(5), TypeError),
            (lambda: CronSchedule.daily_at("7"), TypeError),
            (lambda: CronSchedule.daily_at(256), OverflowError),
            (lambda: CronSchedule.daily_at(-1), OverflowError),
            (lambda: CronSchedule.every_minute().with_max_runs(-1), OverflowError),
            (lambda: CronSchedule.every_minute().with_max_runs(2**64), OverflowError),
        ],
    )
    def test_argument_errors(self, call, error):
        with pytest.raises(error):
            call()


class TestCronNextRun:
    @pytest.mark.parametrize(
        "expression",
        [
            "* * * * *",
            "*/15 * * * *",
            "0 * * * *",
            "30 9 * * 1-5",
            "0 0 15 * *",
            "0 0 31 * *",  # only in 31-day months
            "0 0 29 2 *",  # leap days
            "0 12 13 * 5",  # Friday the 13th: both day fields must match
            "0 0 1 1 *",
            "59 23 31 12 *",
        ],
    )
    def test_matches_the_calendar(self, expression):
        s, before, after = made_now(lambda: CronSchedule(expression))
        assert s.next_run() in {reference_next(expression, before), reference_next(expression, after)}

    def test_every_minute_is_the_start_of_the_next_minute(self):
        s, before, after = made_now(CronSchedule.every_minute)
        nxt = s.next_run()
        assert nxt % 60000 == 0
        assert before // 60000 * 60000 + 60000 <= nxt <= after // 60000 * 60000 + 60000
        assert not s.should_run()

    def test_next_run_lands_on_allowed_fields(self):
        nxt = CronSchedule("0 0 31 * *").next_run()
        t = datetime.fromtimestamp(nxt / 1000, timezone.utc)
        assert (t.day, t.hour, t.minute, t.second) == (31, 0, 0, 0)
        t = datetime.fromtimestamp(CronSchedule("0 0 29 2 *").next_run() / 1000, timezone.utc)
        assert (t.month, t.day) == (2, 29)
        assert calendar.isleap(t.year)

    @pytest.mark.parametrize("expression", ["0 0 30 2 *", "0 0 31 2,4,6,9,11 *"])
    def test_no_matching_day_has_no_next_run(self, expression):
        s = CronSchedule(expression)
        assert s.is_valid()
        assert s.next_run() is None
        assert not s.should_run()


class TestCronPresets:
    @pytest.mark.parametrize(
        "factory, expression",
        [
            (CronSchedule.every_minute, "* * * * *"),
            (CronSchedule.hourly, "0 * * * *"),
            (CronSchedule.daily, "0 0 * * *"),
            (CronSchedule.weekly, "0 0 * * 0"),
            (CronSchedule.monthly, "0 0 1 * *"),
            (lambda: CronSchedule.daily_at(0), "0 0 * * *"),
            (lambda: CronSchedule.daily_at(7), "0 7 * * *"),
            (lambda: CronSchedule.daily_at(23), "0 23 * * *"),
            (lambda: CronSchedule.daily_at(30), "0 23 * * *"),
            (lambda: CronSchedule.daily_at(255), "0 23 * * *"),
        ],
    )
    def test_expressions(self, factory, expression):
        s = factory()
        assert s.expression == expression
        assert s.is_valid()
        assert s.next_run() is not None

    def test_max_runs(self):
        s = CronSchedule.every_minute()
        capped = s.with_max_runs(0)
        assert capped.next_run() is None
        assert not capped.should_run()
        assert s.next_run() is not None  # the receiver keeps its state
        assert s.with_max_runs(1).next_run() == s.next_run()
        assert repr(capped) == "CronSchedule(expression='* * * * *', valid=true)"


class TestIntervalSchedule:
    @pytest.mark.parametrize(
        "schedule, text",
        [
            (IntervalSchedule.from_mins(5), "IntervalSchedule(interval=300s, run_count=0)"),
            (IntervalSchedule.from_secs(1), "IntervalSchedule(interval=1s, run_count=0)"),
            (IntervalSchedule.from_secs(0), "IntervalSchedule(interval=0s, run_count=0)"),
            (IntervalSchedule.from_hours(2), "IntervalSchedule(interval=7200s, run_count=0)"),
            (
                IntervalSchedule.from_secs(U64_MAX // 1000),
                f"IntervalSchedule(interval={U64_MAX // 1000}s, run_count=0)",
            ),
        ],
    )
    def test_repr(self, schedule, text):
        assert repr(schedule) == text

    def test_due_at_once_and_stays_due(self):
        s, before, after = made_now(lambda: IntervalSchedule.from_secs(10))
        assert before <= s.next_run() <= after
        assert s.should_run()
        assert s.should_run()
        assert s.run_count() == 0

    def test_initial_delay(self):
        base = IntervalSchedule.from_secs(10)
        s, before, after = made_now(lambda: base.with_initial_delay_secs(60))
        assert before + 60000 <= s.next_run() <= after + 60000
        assert not s.should_run()
        assert base.should_run()

    def test_max_runs(self):
        s = IntervalSchedule.from_secs(10).with_max_runs(0)
        assert s.next_run() is None
        assert not s.should_run()
        assert IntervalSchedule.from_secs(10).with_max_runs(1).should_run()

    @pytest.mark.parametrize(
        "call, error",
        [
            (lambda: IntervalSchedule.from_secs(U64_MAX // 1000 + 1), OverflowError),
            (lambda: IntervalSchedule.from_mins(U64_MAX // 60000 + 1), OverflowError),
            (lambda: IntervalSchedule.from_hours(U64_MAX // 3600000 + 1), OverflowError),
            (lambda: IntervalSchedule.from_secs(1).with_initial_delay_secs(U64_MAX // 1000), OverflowError),
            (lambda: IntervalSchedule.from_secs(-1), OverflowError),
            (lambda: IntervalSchedule.from_secs(1.5), TypeError),
            (lambda: IntervalSchedule.from_mins("5"), TypeError),
        ],
    )
    def test_argument_errors(self, call, error):
        with pytest.raises(error):
            call()


class TestOnceSchedule:
    @pytest.mark.parametrize(
        "schedule, due",
        [
            (OnceSchedule.at(0), True),
            (OnceSchedule.now(), True),
            (OnceSchedule.after_secs(0), True),
            (OnceSchedule.after_secs(3600), False),
            (OnceSchedule.at(U64_MAX), False),
        ],
    )
    def test_due(self, schedule, due):
        assert schedule.should_run() is due
        assert schedule.should_run() is due  # asking changes nothing
        assert schedule.is_exhausted() is False

    def test_times_and_repr(self):
        assert OnceSchedule.at(5).next_run() == 5
        assert repr(OnceSchedule.at(5)) == "OnceSchedule(next_run=Some(5))"
        s, before, after = made_now(lambda: OnceSchedule.after_secs(3600))
        assert before + 3_600_000 <= s.next_run() <= after + 3_600_000

    @pytest.mark.parametrize(
        "call, error",
        [
            (lambda: OnceSchedule.after_secs(U64_MAX // 1000), OverflowError),
            (lambda: OnceSchedule.at(-5), OverflowError),
            (lambda: OnceSchedule.at(2**64), OverflowError),
            (lambda: OnceSchedule.at(None), TypeError),
        ],
    )
    def test_argument_errors(self, call, error):
        with pytest.raises(error):
            call()
