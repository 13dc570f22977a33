"""Tool-argument validation and tool execution, side by side with the usual Python choices.

Validation: brasswick.validate_json_schema against a prebuilt jsonschema validator (and the
one-shot jsonschema.validate) and a compiled fastjsonschema validator, on a typical
tool-argument schema. Execution: the time ToolExecutor.execute adds over calling the Python
function directly.

Needs jsonschema and fastjsonschema (pip install jsonschema fastjsonschema).
Run: python bench/bench_tools.py [--quick]
"""

import sys
import timeit

import brasswick

try:
    import fastjsonschema
    import jsonschema
except ImportError:
    sys.exit("bench_tools needs the peers: .venv/bin/pip install jsonschema fastjsonschema")

SCHEMA = {
    "type": "object",
    "properties": {
        "city": {"type": "string", "minLength": 1, "maxLength": 100},
        "units": {"type": "string", "enum": ["celsius", "fahrenheit"]},
        "days": {"type": "integer", "minimum": 1, "maximum": 14},
        "include_hourly": {"type": "boolean"},
        "tags": {"type": "array", "items": {"type": "string"}, "maxItems": 5},
    },
    "required": ["city"],
    "additionalProperties": False,
}
VALUE = {"city": "Lisbon", "units": "celsius", "days": 3, "include_hourly": False,
         "tags": ["beach", "food"]}


def best_us(fn, number, repeat=5):
    """Best time per call in microseconds over `repeat` runs of `number` calls."""
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1e6


def bench_validation(n):
    prebuilt = jsonschema.Draft7Validator(SCHEMA)
    compiled = fastjsonschema.compile(SCHEMA)
    validate = brasswick.validate_json_schema

    # Same verdicts before timing anything.
    assert validate(VALUE, SCHEMA) is True
    prebuilt.validate(VALUE)
    compiled(VALUE)

    ours = best_us(lambda: validate(VALUE, SCHEMA), n)
    js_prebuilt = best_us(lambda: prebuilt.validate(VALUE), max(n // 50, 100))
    js_oneshot = best_us(lambda: jsonschema.validate(VALUE, SCHEMA), 50, repeat=3)
    fast = best_us(lambda: compiled(VALUE), n)

    print("validate a typical tool-argument dict (us per call, lower is better)")
    print(f"  brasswick.validate_json_schema   {ours:8.3f}")
    print(f"  fastjsonschema (compiled)        {fast:8.3f}   ratio {fast / ours:6.2f}x")
    print(f"  jsonschema Draft7Validator       {js_prebuilt:8.3f}   "
          f"ratio {js_prebuilt / ours:6.2f}x")
    print(f"  jsonschema.validate              {js_oneshot:8.3f}   ratio {js_oneshot / ours:6.2f}x")
    return ours, fast, js_prebuilt


def bench_execution(n):
    def add(args):
        return {"sum": args["a"] + args["b"]}

    schema = {"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}},
              "required": ["a", "b"]}
    registry = brasswick.ToolRegistry()
    registry.register(brasswick.create_tool("add", "Add two integers", schema, add))
    checked = brasswick.ToolExecutor(registry)
    unchecked = brasswick.ToolExecutor(registry, validate_args=False)
    args = {"a": 1, "b": 2}
    assert checked.execute("add", args).result == {"sum": 3}

    direct = best_us(lambda: add(args), n)
    with_validation = best_us(lambda: checked.execute("add", args), n)
    without_validation = best_us(lambda: unchecked.execute("add", args), n)

    print("execute a trivial Python tool (us per call)")
    print(f"  calling the function             {direct:8.3f}")
    print(f"  ToolExecutor.execute             {with_validation:8.3f}   "
          f"adds {with_validation - direct:6.3f}")
    print(f"  ToolExecutor.execute, no checks  {without_validation:8.3f}   "
          f"adds {without_validation - direct:6.3f}")
    return with_validation - direct


def main():
    n = 20_000 if "--quick" in sys.argv else 200_000
    bench_validation(n)
    print()
    bench_execution(n)


if __name__ == "__main__":
    main()
