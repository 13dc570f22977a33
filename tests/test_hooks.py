import gc
import threading
import weakref

import pytest

from brasswick import HookContext, HookEvent, HookManager, HookResult

EVENTS = [
    "before_agent_start",
    "after_agent_end",
    "before_agent_step",
    "after_agent_step",
    "before_tool_call",
    "after_tool_call",
    "before_llm_request",
    "after_llm_response",
]


def ctx():
    return HookContext(HookEvent.before_agent_step())


def answering(answer, calls, name):
    """A callback that records its name in `calls` and returns `answer`."""

    def callback(context):
        calls.append(name)
        return answer

    return callback


class TestEventsAndContexts:
    @pytest.mark.parametrize("name", EVENTS)
    def test_event_text_forms(self, name):
        event = getattr(HookEvent, name)()
        assert str(event) == name
        assert repr(HookContext(event)) == f"HookContext(event={name})"
        assert str(HookContext(event).event) == name

    def test_tool_call_context(self):
        c = HookContext.tool_call("calc", "{}")
        assert str(c.event) == "before_tool_call"
        assert c.data == {"tool": "calc", "arguments": "{}"}
        assert c.get_str("tool") == "calc"
        assert c.get_str("arguments") == "{}"
        assert c.get_str("missing") is None
        assert c.correlation_id is None
        # A fresh object on each read: mutating one does not touch the context.
        c.data["tool"] = "other"
        assert c.get_str("tool") == "calc"

    def test_agent_start_context(self):
        c = HookContext.agent_start("agent_1")
        assert str(c.event) == "before_agent_start"
        assert c.data == {"agent_id": "agent_1"}

    def test_plain_context_has_null_data(self):
        c = HookContext(HookEvent.before_tool_call())
        assert c.data is None
        assert c.get_str("tool") is None
        assert c.correlation_id is None

    @pytest.mark.parametrize(
        "call, arg",
        [
            (lambda: HookContext("before_tool_call"), "event"),
            (lambda: HookContext.tool_call("calc", 1), "arguments"),
            (lambda: HookContext.agent_start(None), "agent_id"),
            (lambda: HookContext.tool_call("t", "a").get_str(1), "key"),
            (lambda: HookResult.abort(1), "message"),
            (lambda: HookManager().run("ctx"), "ctx"),
            (lambda: HookManager().register(1, print), "name"),
            (lambda: HookManager().register("n", print, priority="high"), "priority"),
        ],
    )
    def test_argument_type_errors_name_the_argument(self, call, arg):
        with pytest.raises(TypeError, match=arg):
            call()

    def test_no_constructors(self):
        for cls in (HookEvent, HookResult):
            with pytest.raises(TypeError):
                cls()


class TestHookResult:
    @pytest.mark.parametrize(
        "result, cont, skip, abort, message, text",
        [
            (HookResult.continue_(), True, False, False, None, "HookResult::Continue"),
            (HookResult.continue_with({"x": 1}), True, False, False, None, "HookResult::Continue"),
            (HookResult.skip(), False, True, False, None, "HookResult::Skip"),
            (HookResult.skip_with([1, 2]), False, True, False, None, "HookResult::Skip"),
            (HookResult.abort("blocked"), False, False, True, "blocked",
             "HookResult::Abort(blocked)"),
            (HookResult.abort("it's 'quoted'"), False, False, True, "it's 'quoted'",
             "HookResult::Abort(it's 'quoted')"),
        ],
    )
    def test_predicates_and_repr(self, result, cont, skip, abort, message, text):
        assert result.should_continue() is cont
        assert result.should_skip() is skip
        assert result.is_abort() is abort
        assert result.error_message() == message
        assert repr(result) == text

    @pytest.mark.parametrize("make", [HookResult.continue_with, HookResult.skip_with])
    def test_data_conversion_errors_propagate(self, make):
        with pytest.raises(TypeError):
            make({1: "a"})

    def test_unconvertible_objects_become_their_str(self):
        assert HookResult.skip_with({1, 2}).should_skip()


class TestManager:
    def test_empty_manager(self):
        m = HookManager()
        assert len(m) == 0
        assert m.is_empty()
        assert m.hook_names() == []
        assert repr(m) == "HookManager(hooks=0)"
        assert repr(m.run(ctx())) == "HookResult::Continue"

    def test_priority_order_is_stable(self):
        m = HookManager()
        calls = []
        m.register("a", answering(None, calls, "a"))
        m.register("b", answering(None, calls, "b"), 50)
        m.register("c", answering(None, calls, "c"), priority=100)
        m.register("d", answering(None, calls, "d"), priority=-(2**31))
        assert m.hook_names() == ["d", "b", "a", "c"]
        m.run(ctx())
        assert calls == ["d", "b", "a", "c"]
        assert len(m) == 4
        assert not m.is_empty()
        assert repr(m) == "HookManager(hooks=4)"

    @pytest.mark.parametrize(
        "answers, expected, called",
        [
            ([HookResult.continue_with({"x": 1}), HookResult.continue_()],
             "HookResult::Continue", 2),
            ([HookResult.skip(), HookResult.continue_()], "HookResult::Skip", 1),
            ([HookResult.continue_(), HookResult.skip_with(5), HookResult.abort("x")],
             "HookResult::Skip", 2),
            ([HookResult.abort("blocked"), HookResult.skip()], "HookResult::Abort(blocked)", 1),
            ([None, HookResult.abort("late")], "HookResult::Abort(late)", 2),
            ([42, "abort", HookResult.continue_with(None)], "HookResult::Continue", 3),
        ],
    )
    def test_folding(self, answers, expected, called):
        m = HookManager()
        calls = []
        for i, answer in enumerate(answers):
            m.register(f"h{i}", answering(answer, calls, i))
        assert repr(m.run(ctx())) == expected
        assert calls == list(range(called))

    def test_answer_is_a_copy(self):
        m = HookManager()
        m.register("abort", lambda c: HookResult.abort("no"))
        first, second = m.run(ctx()), m.run(ctx())
        assert first is not second
        assert first.error_message() == "no"

    def test_callback_sees_the_context(self):
        m = HookManager()
        seen = []
        m.register("spy", lambda c: seen.append((str(c.event), c.data, c.get_str("tool"))))
        m.run(HookContext.tool_call("calc", '{"a": 1}'))
        assert seen == [("before_tool_call", {"tool": "calc", "arguments": '{"a": 1}'}, "calc")]

    def test_raising_callback_is_reported_and_continues(self, capsys):
        m = HookManager()
        calls = []

        def boom(c):
            raise ValueError("boom")

        m.register("audit", boom)
        m.register("next", answering(HookResult.skip(), calls, "next"), 200)
        assert repr(m.run(ctx())) == "HookResult::Skip"
        assert calls == ["next"]
        assert capsys.readouterr().err == "Hook 'audit' error: ValueError: boom\n"

    def test_error_line_uses_the_qualified_type_name(self, capsys):
        class Outer:
            class Failure(Exception):
                pass

        def fail(c):
            raise Outer.Failure("nested")

        m = HookManager()
        m.register("q", fail)
        m.register("not_callable", 3)
        assert repr(m.run(ctx())) == "HookResult::Continue"
        err = capsys.readouterr().err.splitlines()
        assert err[0] == (
            "Hook 'q' error: TestManager.test_error_line_uses_the_qualified_type_name."
            "<locals>.Outer.Failure: nested"
        )
        assert err[1].startswith("Hook 'not_callable' error: TypeError: ")

    @pytest.mark.parametrize(
        "name, message",
        [("a\0b", "before\0after"), ("naïve 钩子 🪝", "échec: ☃ \u200b"), ("\0", "\0\n\0")],
    )
    def test_error_line_is_written_whole(self, capsys, name, message):
        def fail(c):
            raise ValueError(message)

        m = HookManager()
        m.register(name, fail)
        m.run(ctx())
        assert capsys.readouterr().err == f"Hook '{name}' error: ValueError: {message}\n"

    def test_unregister_removes_every_hook_of_that_name(self):
        m = HookManager()
        calls = []
        for name in ["x", "keep1", "x", "keep2"]:
            m.register(name, answering(None, calls, name))
        assert m.unregister("x") is True
        assert m.hook_names() == ["keep1", "keep2"]
        assert m.unregister("x") is False
        assert m.unregister("never") is False
        assert m.hook_names() == ["keep1", "keep2"]
        m.run(ctx())
        assert calls == ["keep1", "keep2"]
        m.clear()
        assert m.hook_names() == [] and len(m) == 0

    @pytest.mark.parametrize("remove", ["unregister", "clear", "drop the manager"])
    def test_removed_callbacks_are_released(self, remove):
        class Callback:
            def __call__(self, c):
                return None

        m = HookManager()
        cb = Callback()
        ref = weakref.ref(cb)
        m.register("h", cb)
        del cb
        gc.collect()
        assert ref() is not None
        if remove == "unregister":
            m.unregister("h")
        elif remove == "clear":
            m.clear()
        else:
            del m
        assert ref() is None  # by reference counting alone, without the cycle collector

    def test_priority_must_fit_32_bits(self):
        with pytest.raises(OverflowError):
            HookManager().register("h", print, priority=2**31)


class TestReentry:
    def test_hook_unregistering_itself_takes_effect_after_the_run(self):
        m = HookManager()
        calls = []

        def once(c):
            calls.append("once")
            assert m.unregister("once") is True
            assert m.hook_names() == ["once", "other"]  # still walking the old list
            return None

        m.register("once", once)
        m.register("other", answering(None, calls, "other"), 200)
        m.run(ctx())
        assert m.hook_names() == ["other"]
        m.run(ctx())
        assert calls == ["once", "other", "other"]

    def test_hook_registering_and_running_its_own_manager(self):
        m = HookManager()
        depth = []

        def nested(c):
            depth.append(len(depth))
            if len(depth) == 1:
                m.register("late", lambda c: HookResult.abort("late"))
                m.clear()
                m.register("later", lambda c: None)
                assert repr(m.run(ctx())) == "HookResult::Continue"  # nested pass, same list
            return None

        m.register("nested", nested)
        assert repr(m.run(ctx())) == "HookResult::Continue"
        assert depth == [0, 1]
        assert m.hook_names() == ["later"]


    def test_hook_registering_on_another_manager_sees_it_at_once(self):
        outer, sub = HookManager(), HookManager()
        registrations, audited, seen = [], [], []

        def install(c):
            if "audit" not in sub.hook_names():
                sub.register("audit", lambda c: audited.append(str(c.event)))
                registrations.append(1)
            seen.append(sub.hook_names())
            sub.run(c)

        outer.register("install", install)
        for _ in range(3):
            outer.run(ctx())
        assert registrations == [1]
        assert seen == [["audit"]] * 3
        assert audited == ["before_agent_step"] * 3


class TestThreads:
    def test_registration_while_hooks_run_on_other_threads(self):
        m = HookManager()
        calls = []
        m.register("count", lambda c: calls.append(1))
        stop = threading.Event()
        errors = []

        def runner():
            try:
                while not stop.is_set():
                    r = m.run(ctx())
                    assert not r.is_abort()
            except BaseException as e:  # noqa: BLE001 - reported below
                errors.append(e)

        def registrar(tag):
            try:
                for i in range(200):
                    m.register(f"{tag}{i % 5}", lambda c: HookResult.continue_with(i), i % 7)
                    if i % 3 == 0:
                        m.unregister(f"{tag}{i % 5}")
                    m.hook_names()
            except BaseException as e:  # noqa: BLE001 - reported below
                errors.append(e)

        runners = [threading.Thread(target=runner) for _ in range(3)]
        registrars = [threading.Thread(target=registrar, args=(t,)) for t in "xy"]
        for t in runners + registrars:
            t.start()
        for t in registrars:
            t.join(timeout=60)
        stop.set()
        for t in runners:
            t.join(timeout=60)
        assert not any(t.is_alive() for t in runners + registrars), "deadlock"
        assert errors == []
        assert calls
        names = m.hook_names()
        assert names[-1] == "count"  # every other hook has a lower priority number
        assert len(names) == len(m)
        m.clear()
        assert m.is_empty()

    def test_hooks_editing_each_others_managers_from_two_threads(self):
        # Each pass waits inside its hook until both passes run, then registers on the other
        # manager: one edit waits for the other pass, the other is deferred to avoid a cycle.
        managers = [HookManager(), HookManager()]
        both_inside = threading.Barrier(2)
        errors = []

        def edit_other(i):
            def callback(c):
                both_inside.wait()
                managers[1 - i].register(f"from{i}", lambda c: None)

            return callback

        def run(i):
            try:
                managers[i].run(ctx())
            except BaseException as e:  # noqa: BLE001 - reported below
                errors.append(e)

        for i in range(2):
            managers[i].register("edit", edit_other(i))
        threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        assert not any(t.is_alive() for t in threads), "deadlock"
        assert errors == []
        assert managers[0].hook_names() == ["edit", "from1"]
        assert managers[1].hook_names() == ["edit", "from0"]
