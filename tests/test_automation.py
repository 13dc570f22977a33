import inspect

import pytest

from brasswick import (
    AutomationBuilder,
    AutomationConfig,
    AutomationScheduleConfig,
    AutomationTaskContext,
    AutomationTaskOutput,
    AutomationTaskStatus,
    ExecutionRecord,
)


def assert_defaults(config, id_, name):
    assert config.id == id_
    assert config.name == name
    assert config.description == ""
    assert config.tags == []
    assert config.is_enabled is True
    assert config.max_retries == 0
    assert config.timeout_secs == 300


class TestSurface:
    def test_signatures_and_docs(self):
        assert str(inspect.signature(AutomationConfig)) == "(id, name)"
        assert AutomationConfig.__doc__ == "Configuration for an automation task."
        assert str(inspect.signature(AutomationBuilder)) == "(id)"
        assert str(inspect.signature(AutomationTaskContext)) == "()"
        assert str(inspect.signature(AutomationBuilder.every_minutes)) == "(self, /, minutes)"
        assert AutomationScheduleConfig.interval.__doc__ == "Run at regular intervals."

    @pytest.mark.parametrize(
        "cls", [AutomationScheduleConfig, AutomationTaskOutput, AutomationTaskStatus, ExecutionRecord]
    )
    def test_no_constructor(self, cls):
        with pytest.raises(TypeError):
            cls()


class TestConfig:
    def test_defaults_and_repr(self):
        c = AutomationConfig("job-1", "Nightly report")
        assert_defaults(c, "job-1", "Nightly report")
        assert repr(c) == "AutomationConfig(id='job-1', name='Nightly report', enabled=true)"

    def test_builders_return_new_configs(self):
        c = AutomationConfig("a", "A")
        d = (
            c.with_description("does things")
            .with_tag("x")
            .with_tag("y")
            .with_tag("x")
            .with_retries(3)
            .with_timeout(60)
            .with_schedule(AutomationScheduleConfig.cron("0 0 * * *"))
            .enabled(False)
        )
        assert_defaults(c, "a", "A")
        assert (d.description, d.tags, d.max_retries, d.timeout_secs) == ("does things", ["x", "y", "x"], 3, 60)
        assert d.is_enabled is False
        assert repr(d) == "AutomationConfig(id='a', name='A', enabled=false)"

    @pytest.mark.parametrize(
        "call, error",
        [
            (lambda c: c.with_retries(-1), OverflowError),
            (lambda c: c.with_retries(2**32), OverflowError),
            (lambda c: c.with_timeout(-1), OverflowError),
            (lambda c: c.with_schedule("once"), TypeError),
            (lambda c: c.enabled(1), TypeError),
            (lambda c: c.with_tag(None), TypeError),
        ],
    )
    def test_argument_errors(self, call, error):
        with pytest.raises(error):
            call(AutomationConfig("a", "A"))

    def test_largest_retries(self):
        assert AutomationConfig("a", "A").with_retries(2**32 - 1).max_retries == 2**32 - 1


class TestBuilder:
    @pytest.mark.parametrize("id_", ["x", "", "ünïcode id"])
    def test_built_at_once_has_defaults(self, id_):
        b = AutomationBuilder(id_)
        assert_defaults(b.build(), id_, "Unnamed Automation")
        assert repr(b) == f"AutomationBuilder(id='{id_}')"

    def test_steps_return_new_builders(self):
        b = AutomationBuilder("x")
        c = b.name("Sync").description("copies").retries(2).timeout(30).every_minutes(2).build()
        assert (c.name, c.description, c.max_retries, c.timeout_secs) == ("Sync", "copies", 2, 30)
        assert_defaults(b.build(), "x", "Unnamed Automation")
        assert b.build() is not b.build()

    def test_schedule_steps(self):
        # The schedule has no reader; building with each step must still work.
        b = AutomationBuilder("x")
        for built in (b.every_seconds(120), b.every_minutes(2), b.every_hours(1), b.cron("not cron")):
            assert_defaults(built.build(), "x", "Unnamed Automation")

    @pytest.mark.parametrize(
        "call, error",
        [
            (lambda b: b.every_minutes((2**64 - 1) // 60 + 1), OverflowError),
            (lambda b: b.every_hours((2**64 - 1) // 3600 + 1), OverflowError),
            (lambda b: b.every_seconds(-1), OverflowError),
            (lambda b: b.retries(2**32), OverflowError),
            (lambda b: b.cron(5), TypeError),
        ],
    )
    def test_argument_errors(self, call, error):
        with pytest.raises(error):
            call(AutomationBuilder("x"))


class TestScheduleConfig:
    @pytest.mark.parametrize(
        "schedule, text",
        [
            (AutomationScheduleConfig.once(), "ScheduleConfig::Once"),
            (AutomationScheduleConfig.interval(120), "ScheduleConfig::Interval(120s)"),
            (AutomationScheduleConfig.interval(0), "ScheduleConfig::Interval(0s)"),
            (AutomationScheduleConfig.cron("*/5 * * * *"), "ScheduleConfig::Cron('*/5 * * * *')"),
            (AutomationScheduleConfig.cron("not cron"), "ScheduleConfig::Cron('not cron')"),
        ],
    )
    def test_repr(self, schedule, text):
        assert repr(schedule) == text


class TestTaskContext:
    def test_inputs_and_state(self):
        ctx = AutomationTaskContext()
        assert ctx.get_input("missing") is None
        assert repr(ctx) == "TaskContext(inputs=0, state=0)"
        value = {"b": [1, 2.5, None, True], "a": "x"}
        assert ctx.set_input("q", value) is None
        got = ctx.get_input("q")
        assert got == value and got is not value
        ctx.set_input("q", 7)  # replaces in place
        ctx.set_state("step", "two")
        assert ctx.get_input("q") == 7
        assert ctx.get_state("step") == "two"
        assert ctx.get_state("q") is None
        assert repr(ctx) == "TaskContext(inputs=1, state=1)"

    def test_value_conversion_errors(self):
        with pytest.raises(TypeError):
            AutomationTaskContext().set_input("q", {1: "non-string key"})


class TestTaskOutput:
    def test_without_data(self):
        out = AutomationTaskOutput.failure("boom")
        assert (out.is_success, out.message, out.data, out.duration_ms) == (False, "boom", None, None)
        assert repr(out) == "TaskOutput(success=false, message='boom')"

    def test_with_data_and_duration(self):
        out = AutomationTaskOutput.success("done")
        full = out.with_data({"rows": 3}).with_duration(250)
        assert (full.is_success, full.data, full.duration_ms) == (True, {"rows": 3}, 250)
        assert (out.data, out.duration_ms) == (None, None)
        assert repr(full) == "TaskOutput(success=true, message='done')"


class TestTaskStatus:
    @pytest.mark.parametrize(
        "status, name, flags",
        [
            (AutomationTaskStatus.pending(), "Pending", (True, False, False, False)),
            (AutomationTaskStatus.running(), "Running", (False, True, False, False)),
            (AutomationTaskStatus.completed(), "Completed", (False, False, True, False)),
            (AutomationTaskStatus.failed(), "Failed", (False, False, False, True)),
            (AutomationTaskStatus.cancelled(), "Cancelled", (False, False, False, False)),
        ],
    )
    def test_predicates_and_repr(self, status, name, flags):
        assert repr(status) == f"TaskStatus::{name}"
        assert (status.is_pending(), status.is_running(), status.is_completed(), status.is_failed()) == flags
