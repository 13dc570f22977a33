import inspect

import pytest

from brasswick import (
    OrchestrationStepStatus,
    PipelineContext,
    PipelineStepOutput,
    Workflow,
    WorkflowStep,
)


class TestSurface:
    def test_signatures_and_docs(self):
        assert str(inspect.signature(WorkflowStep)) == "(id, name, agent)"
        assert WorkflowStep.__doc__ == "Workflow step definition."
        assert str(inspect.signature(Workflow)) == "(id, name)"
        assert str(inspect.signature(PipelineContext)) == "()"
        assert str(inspect.signature(PipelineStepOutput)) == "(text)"
        assert str(inspect.signature(Workflow.max_parallel)) == "(self, /, max)"
        assert Workflow.steps.__doc__ == "Get the steps."
        assert OrchestrationStepStatus.skipped.__doc__ == "Skipped status."

    def test_status_has_no_constructor(self):
        with pytest.raises(TypeError):
            OrchestrationStepStatus()

    @pytest.mark.parametrize("name", ["Pending", "Running", "Completed", "Failed", "Skipped"])
    def test_status_repr(self, name):
        assert repr(getattr(OrchestrationStepStatus, name.lower())()) == f"StepStatus::{name}"


class TestWorkflow:
    def test_steps_are_copies_in_order(self):
        a = WorkflowStep("a", "Fetch", "fetcher")
        b = WorkflowStep("b", "Write", "writer").depends_on("a").condition("ok").input('{"q": 1}')
        w = Workflow("w1", "Report")
        two = w.step(a).step(b).step(a).max_parallel(2).timeout_secs(60)
        assert repr(w) == "Workflow(id='w1', name='Report', steps=0)"
        assert repr(two) == "Workflow(id='w1', name='Report', steps=3)"
        assert [s.id for s in two.steps] == ["a", "b", "a"]
        assert two.steps[0] is not a
        assert (two.id, two.name) == ("w1", "Report")

    def test_step_builders_leave_the_receiver(self):
        s = WorkflowStep("a", "Fetch", "fetcher")
        for built in (s.depends_on("x"), s.condition("c"), s.input("[1, 2]"), s.input(object())):
            assert isinstance(built, WorkflowStep) and built is not s
            assert repr(built) == "WorkflowStep(id='a', name='Fetch', agent='fetcher')"
        assert (s.id, s.name, s.agent) == ("a", "Fetch", "fetcher")

    def test_input_str_error_propagates(self):
        class Unprintable:
            def __str__(self):
                raise RuntimeError("no text")

        with pytest.raises(RuntimeError, match="no text"):
            WorkflowStep("a", "A", "x").input(Unprintable())

    @pytest.mark.parametrize(
        "call, error",
        [
            (lambda: WorkflowStep("a", "A", None), TypeError),
            (lambda: Workflow("w", "W").step("a"), TypeError),
            (lambda: Workflow("w", "W").max_parallel(-1), OverflowError),
            (lambda: Workflow("w", "W").timeout_secs(2**64), OverflowError),
        ],
    )
    def test_argument_errors(self, call, error):
        with pytest.raises(error):
            call()


class TestPipelineContext:
    @pytest.mark.parametrize(
        "value, as_string",
        [
            (3, None),
            ("three", "three"),
            ("", ""),
            (None, None),
            ([1, "x"], None),
            ({"k": "v"}, None),
        ],
    )
    def test_get_and_get_string(self, value, as_string):
        ctx = PipelineContext()
        assert ctx.set("k", value) is None
        assert ctx.get("k") == value
        assert ctx.get_string("k") == as_string

    def test_missing_keys_and_repr(self):
        ctx = PipelineContext()
        assert ctx.get("missing") is None
        assert ctx.get_string("missing") is None
        ctx.set("a", 1)
        ctx.set("a", 2)
        ctx.set("b", 3)
        ctx.set_metadata("m", {"x": 1})
        assert ctx.get("a") == 2
        assert ctx.get("m") is None  # metadata is kept apart from data
        assert repr(ctx) == "PipelineContext(data_keys=2, messages=0)"

    def test_value_conversion_errors(self):
        with pytest.raises(TypeError):
            PipelineContext().set("k", {2: "non-string key"})


class TestStepOutput:
    def test_stop_and_data(self):
        out = PipelineStepOutput("partial")
        assert (out.text, out.data, out.continue_pipeline) == ("partial", None, True)
        stopped = out.stop()
        assert stopped.continue_pipeline is False
        assert out.continue_pipeline is True
        with_data = stopped.with_data({"n": [1, 2]})
        assert with_data.data == {"n": [1, 2]}
        assert with_data.continue_pipeline is False
        assert out.data is None
        assert repr(out) == "PipelineStepOutput(text='partial', continue=true)"
        assert repr(stopped) == "PipelineStepOutput(text='partial', continue=false)"
