import inspect
import sys
import threading
import time

import pytest

from brasswick import PyTool, ToolExecutor, ToolRegistry, ToolResult, create_tool

SCHEMA = {
    "type": "object",
    "properties": {"a": {"type": "integer"}, "b": {"type": "integer", "minimum": 0}},
    "required": ["a"],
}


def add(args):
    return {"sum": args["a"] + args.get("b", 0)}


def make_executor(*tools, validate_args=True):
    registry = ToolRegistry()
    for t in tools:
        registry.register(t)
    return ToolExecutor(registry, validate_args=validate_args)


@pytest.fixture
def add_tool():
    return create_tool("add", "Add numbers", SCHEMA, add)


class TestSurface:
    def test_signatures(self):
        assert str(inspect.signature(ToolRegistry)) == "()"
        assert str(inspect.signature(ToolExecutor)) == "(registry, validate_args=True)"
        assert str(inspect.signature(create_tool)) == (
            "(name, description, parameters, func, requires_confirmation=False)"
        )
        assert str(inspect.signature(ToolExecutor.execute_call)) == "(self, /, tool_call)"
        assert str(inspect.signature(PyTool.execute)) == "(self, /, args)"

    def test_docstrings(self):
        assert PyTool.__doc__ == (
            "A tool definition that can be registered with a ToolRegistry.\n\n"
            "Create with create_tool() function."
        )
        assert ToolRegistry.__doc__.startswith("Registry for managing collections of tools.")
        assert ToolExecutor.__doc__.startswith("Executor for running tools with validation.")
        assert ToolResult.__doc__.startswith("Result of a tool execution.\n\nAttributes:\n")
        assert create_tool.__doc__.startswith("Create a tool from a Python callable.")
        assert PyTool.parameters.__doc__ == "Get the parameters schema as a dict."
        assert ToolRegistry.unregister.__doc__ == (
            "Unregister a tool by name.\n\nReturns True if the tool was found and removed."
        )
        assert ToolResult.to_message_content.__doc__ == (
            "Convert to a message content string for including in conversation."
        )

    @pytest.mark.parametrize("cls", [PyTool, ToolResult])
    def test_no_constructor(self, cls):
        with pytest.raises(TypeError):
            cls()


class TestCreateTool:
    def test_fields(self, add_tool):
        assert add_tool.name == "add"
        assert add_tool.description == "Add numbers"
        assert add_tool.parameters == SCHEMA
        assert add_tool.parameters is not add_tool.parameters
        assert add_tool.requires_confirmation is False
        assert create_tool("x", "y", {}, add, requires_confirmation=True).requires_confirmation
        assert repr(add_tool) == "PyTool(name='add', description='Add numbers')"

    def test_anything_goes_for_parameters_and_func(self):
        tool = create_tool("t", "d", [1, (2, 3)], 42)
        assert tool.parameters == [1, "(2, 3)"]

    @pytest.mark.parametrize(
        "args, kwargs, exc",
        [
            ((1, "d", {}, add), {}, TypeError),
            (("n", None, {}, add), {}, TypeError),
            (("n", "d", {}, add), {"requires_confirmation": 1}, TypeError),
            (("n", "d", {1: "x"}, add), {}, TypeError),
            (("n", "d", {}), {}, TypeError),
        ],
    )
    def test_bad_arguments(self, args, kwargs, exc):
        with pytest.raises(exc):
            create_tool(*args, **kwargs)

    def test_execute_calls_func_directly(self, add_tool):
        assert add_tool.execute({"a": 1, "b": 2}) == {"sum": 3}
        # No schema check and no conversion: the raw exception comes through.
        with pytest.raises(KeyError):
            add_tool.execute({})
        marker = object()
        assert create_tool("t", "d", {}, lambda args: marker).execute({}) is marker
        with pytest.raises(TypeError):
            add_tool.execute([1])


class TestRegistry:
    def test_register_replace_unregister(self, add_tool):
        registry = ToolRegistry()
        assert registry.is_empty() and len(registry) == 0
        assert repr(registry) == "ToolRegistry(tools=[])"
        registry.register(add_tool)
        registry.register(create_tool("add", "second", {}, add))
        assert len(registry) == 1
        assert registry.definitions()[0]["function"]["description"] == "second"
        registry.register(create_tool("mul", "m", {}, add))
        assert sorted(registry.names()) == ["add", "mul"]
        assert repr(registry) in (
            'ToolRegistry(tools=["add", "mul"])', 'ToolRegistry(tools=["mul", "add"])'
        )
        assert registry.contains("mul") and not registry.contains("MUL")
        assert registry.unregister("mul") is True
        assert registry.unregister("mul") is False
        assert registry.names() == ["add"]

    def test_register_needs_a_pytool(self):
        with pytest.raises(TypeError):
            ToolRegistry().register({"name": "x"})

    @pytest.mark.parametrize(
        "schema, parameters",
        [
            (
                {"type": "object", "required": ["a", 1]},
                {"type": "object", "properties": {}, "required": ["a"]},
            ),
            (
                {"type": "array", "properties": {"x": {"type": "string"}},
                 "additionalProperties": False, "description": "dropped"},
                {"type": "object", "properties": {"x": {"type": "string"}}},
            ),
            ({"properties": [1], "required": "a"}, {"type": "object", "properties": {}}),
            ({"$defs": [1], "definitions": "x"}, {"type": "object", "properties": {}}),
            ("not an object", {"type": "object", "properties": {}}),
        ],
    )
    def test_definitions(self, schema, parameters):
        registry = ToolRegistry()
        registry.register(create_tool("t", "desc", schema, add))
        [definition] = registry.definitions()
        assert definition == {
            "type": "function",
            "function": {"name": "t", "description": "desc", "parameters": parameters},
        }
        assert list(definition) == ["type", "function"]
        assert list(definition["function"]) == ["name", "description", "parameters"]
        assert list(definition["function"]["parameters"])[:2] == ["type", "properties"]

    @pytest.mark.parametrize("keyword", ["$defs", "definitions"])
    def test_definitions_keep_the_sub_schemas_refs_point_to(self, keyword):
        subschemas = {"Point": {"type": "object", "properties": {"x": {"type": "number"}}}}
        schema = {"type": "object", "properties": {"at": {"$ref": f"#/{keyword}/Point"}},
                  "required": ["at"], keyword: subschemas, "additionalProperties": False,
                  "title": "dropped"}
        registry = ToolRegistry()
        registry.register(create_tool("t", "desc", schema, add))
        parameters = registry.definitions()[0]["function"]["parameters"]
        assert parameters == {"type": "object", "properties": schema["properties"],
                              "required": ["at"], keyword: subschemas}
        assert list(parameters) == ["type", "properties", "required", keyword]


class TestExecutor:
    def test_success(self, add_tool):
        result = make_executor(add_tool).execute("add", {"a": 2, "b": 3})
        assert result.success and bool(result)
        assert result.result == {"sum": 5}
        assert result.error is None
        assert result.tool_call_id == "" and result.name == "add"
        assert isinstance(result.execution_time_ms, int)
        assert repr(result) == "ToolResult(name='add', success=True)"
        assert result.to_message_content() == '{"sum":5}'

    def test_execution_time_spans_the_call(self):
        # Both clocks are the monotonic one, so the executor's measurement lies between what
        # the tool measured inside and what this test measured around the whole execution.
        inside = []

        def slow(args):
            start = time.monotonic_ns()
            time.sleep(0.03)
            inside.append(time.monotonic_ns() - start)

        start = time.monotonic_ns()
        result = make_executor(create_tool("slow", "", {}, slow)).execute("slow", {})
        around = time.monotonic_ns() - start
        assert result.success and result.result is None
        assert result.to_message_content() == "null"
        assert inside[0] // 1_000_000 <= result.execution_time_ms <= around // 1_000_000

    def test_executor_copies_tools_at_construction(self, add_tool):
        registry = ToolRegistry()
        executor = ToolExecutor(registry)
        registry.register(add_tool)
        assert not executor.has_tool("add")
        result = executor.execute("add", {"a": 1})
        assert not result.success
        assert result.error == "Tool 'add' not found"
        assert result.execution_time_ms is None
        assert repr(result) == (
            "ToolResult(name='add', success=False, error=\"Tool 'add' not found\")"
        )
        assert result.to_message_content() == "{\"error\": \"Tool 'add' not found\"}"

    def test_validation(self):
        calls = []
        tool = create_tool("t", "", SCHEMA, lambda args: calls.append(args) or "ran")
        result = make_executor(tool).execute("t", {"b": -1, "c": 1})
        assert not result.success and result.execution_time_ms is None
        assert result.error == (
            "Invalid arguments: missing required property 'a'; "
            "at 'b': value -1 is less than minimum 0"
        )
        assert calls == []
        result = make_executor(tool, validate_args=False).execute("t", {"b": -1})
        assert result.success and result.result == "ran" and calls == [{"b": -1}]
        assert repr(make_executor(tool, validate_args=False)) == "ToolExecutor(validate_args=false)"
        assert repr(make_executor(tool)) == "ToolExecutor(validate_args=true)"

    def test_callable_gets_a_fresh_copy(self):
        seen = []
        tool = create_tool("t", "", {}, lambda args: seen.append(args) or args)
        args = {"x": [1, 2], "t": (1, 2)}
        result = make_executor(tool).execute("t", args)
        assert seen[0] == {"x": [1, 2], "t": "(1, 2)"} and seen[0] is not args
        assert result.result == seen[0] and result.result is not seen[0]

    class Boom(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    @staticmethod
    def _recurse(args):
        return TestExecutor._recurse(args)

    @staticmethod
    def _deep(args):
        out = []
        for _ in range(100_000):
            out = [out]
        return out

    @pytest.mark.parametrize(
        "func, error",
        [
            (lambda a: (_ for _ in ()).throw(ValueError("boom")),
             "Tool execution failed: ValueError: boom"),
            (lambda a: 1 / 0, "Tool execution failed: ZeroDivisionError: division by zero"),
            (42, "Tool execution failed: TypeError: 'int' object is not callable"),
            (lambda a: (_ for _ in ()).throw(TestExecutor.Boom()),
             "Tool execution failed: Boom: <exception str() failed>"),
            (_recurse, "Tool execution failed: RecursionError: maximum recursion depth exceeded"),
            (lambda a: {1: "x"},
             "Failed to convert result: TypeError: dict keys must be str, not int"),
            (_deep, "Failed to convert result: RecursionError: maximum recursion depth exceeded"),
        ],
    )
    def test_failures_become_results(self, func, error):
        if isinstance(func, staticmethod):
            func = func.__func__
        result = make_executor(create_tool("t", "", {}, func)).execute_with_id("c9", "t", {})
        assert not result.success
        assert result.error.startswith(error)
        assert result.tool_call_id == "c9"
        assert result.result is None
        assert result.execution_time_ms is not None

    def test_non_json_results_become_strings(self):
        result = make_executor(create_tool("t", "", {}, lambda a: {"s": {1}, "b": b"x"})).execute(
            "t", {}
        )
        assert result.success and result.result == {"s": "{1}", "b": "b'x'"}

    @pytest.mark.parametrize("args", [None, [1], "x"])
    def test_args_must_be_a_dict(self, add_tool, args):
        with pytest.raises(TypeError):
            make_executor(add_tool).execute("add", args)

    def test_args_conversion_error_propagates(self, add_tool):
        with pytest.raises(TypeError):
            make_executor(add_tool).execute("add", {"a": {1: 2}})

    @pytest.mark.parametrize(
        "registry, validate_args",
        [(None, True), ({}, True), (ToolRegistry(), 1)],
    )
    def test_constructor_types(self, registry, validate_args):
        with pytest.raises(TypeError):
            ToolExecutor(registry, validate_args)

    def test_many_python_threads(self, add_tool):
        executor = make_executor(add_tool)
        failures = []

        def work(n):
            for i in range(300):
                r = executor.execute("add", {"a": i, "b": n})
                if not r.success or r.result != {"sum": i + n}:
                    failures.append(r)

        threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert failures == []


def call(id="c1", name="add", arguments='{"a": 1}'):
    return {"id": id, "type": "function", "function": {"name": name, "arguments": arguments}}


class TestExecuteCall:
    def test_runs_the_call(self, add_tool):
        result = make_executor(add_tool).execute_call(call(arguments='{"a": 4, "b": 1}'))
        assert result.success and result.result == {"sum": 5} and result.tool_call_id == "c1"
        missing = make_executor(add_tool).execute_call(call(name="nope"))
        assert missing.error == "Tool 'nope' not found" and missing.tool_call_id == "c1"

    @pytest.mark.parametrize(
        "tool_call, exc, text",
        [
            ({"function": {"name": "add", "arguments": "{}"}}, KeyError, "Missing 'id'"),
            ({"id": 1, "function": {"name": "add", "arguments": "{}"}}, TypeError, None),
            ({"id": "c"}, KeyError, "Missing 'function'"),
            ({"id": "c", "function": "add"}, TypeError, None),
            ({"id": "c", "function": {"arguments": "{}"}}, KeyError, "Missing 'function.name'"),
            ({"id": "c", "function": {"name": 3, "arguments": "{}"}}, TypeError, None),
            ({"id": "c", "function": {"name": "add"}}, KeyError, "Missing 'function.arguments'"),
            ({"id": "c", "function": {"name": "add", "arguments": {"a": 1}}}, TypeError, None),
            ({"id": 1, "function": "x"}, TypeError, None),  # id is checked first
        ],
    )
    def test_malformed_calls(self, add_tool, tool_call, exc, text):
        with pytest.raises(exc) as info:
            make_executor(add_tool).execute_call(tool_call)
        if text is not None:
            assert info.value.args == (text,)

    @pytest.mark.parametrize("arguments", ["{hello world", "", '{"a": 1} x', "[" * 100_000])
    def test_unparsable_arguments(self, add_tool, arguments):
        with pytest.raises(ValueError, match="^Failed to parse arguments JSON: "):
            make_executor(add_tool).execute_call(call(arguments=arguments))

    def test_tool_call_must_be_a_dict(self, add_tool):
        with pytest.raises(TypeError):
            make_executor(add_tool).execute_call([("id", "c")])

    def test_lookup_errors_propagate(self, add_tool):
        class BadKey(str):
            def __hash__(self):
                return hash("id")

            def __eq__(self, other):
                raise LookupError("eq")

        with pytest.raises(LookupError):
            make_executor(add_tool).execute_call({BadKey("x"): "c"})

    def test_execute_calls(self, add_tool):
        executor = make_executor(add_tool)
        results = executor.execute_calls(
            [call(id="1"), call(id="2", arguments='{"a": "x"}'), call(id="3", name="zz")]
        )
        assert [r.tool_call_id for r in results] == ["1", "2", "3"]
        assert [r.success for r in results] == [True, False, False]
        with pytest.raises(KeyError):
            executor.execute_calls([call(), {"id": "x"}])
        with pytest.raises(TypeError):
            executor.execute_calls([call(), "not a dict"])
        with pytest.raises(TypeError):
            executor.execute_calls((call(),))
        assert executor.execute_calls([]) == []


class TestToolResult:
    def run(self, value):
        return make_executor(create_tool("t", "", {}, lambda a: value)).execute("t", {})

    @pytest.mark.parametrize(
        "value, content",
        [("hi", '"hi"'), (None, "null"), ([1, 2.5, True], "[1,2.5,true]"), ({"b": 1, "a": "é"},
                                                                           '{"a":"é","b":1}')],
    )
    def test_message_content_of_success(self, value, content):
        assert self.run(value).to_message_content() == content

    def test_message_content_of_failure_is_not_escaped(self):
        tool = create_tool("t", "", {}, lambda a: (_ for _ in ()).throw(ValueError('say "hi"')))
        result = make_executor(tool).execute("t", {})
        assert result.to_message_content() == (
            '{"error": "Tool execution failed: ValueError: say "hi""}'
        )
        assert repr(result) == (
            'ToolResult(name=\'t\', success=False, error="Tool execution failed: ValueError: '
            'say \\"hi\\"")'
        )

    def test_result_that_no_longer_converts(self):
        result = self.run({"a": 1})
        result.result[1] = "int key"
        assert result.to_message_content() == "{}"
        assert result.result[1] == "int key"

    def test_big_unsigned_result(self):
        assert self.run(2**64 - 1).result == pytest.approx(1.8446744073709552e19)


class TestLifetimes:
    def test_callable_reference_is_released(self):
        def func(args):
            return 1

        base = sys.getrefcount(func)
        tool = create_tool("t", "", {}, func)
        registry = ToolRegistry()
        registry.register(tool)
        executor = ToolExecutor(registry)
        # Each owner (the tool, the registry, the executor) holds its own reference.
        assert sys.getrefcount(func) == base + 3
        for _ in range(100):
            executor.execute("t", {"x": [1]})
        assert sys.getrefcount(func) == base + 3
        del tool, registry
        assert executor.execute("t", {}).success
        del executor
        assert sys.getrefcount(func) == base

    def test_no_leak_per_call(self, add_tool):
        import tracemalloc

        executor = make_executor(add_tool)
        args = {"a": 1, "b": 2}
        for _ in range(1000):
            executor.execute("add", args).to_message_content()
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(20_000):
            executor.execute("add", args).to_message_content()
        after = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
        assert after - before < 64 * 1024
