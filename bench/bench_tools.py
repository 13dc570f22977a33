"""Tool-argument validation and tool execution, side by side with the usual Python choices.

Validation: brasswick.validate_json_schema against compiled validators (jsonschema-rs
validator_for, fastjsonschema.compile, a prebuilt jsonschema validator) and the one-shot
jsonschema.validate, on a typical tool-argument schema, for a valid and for an invalid value
(one violation; every peer raises its own error for it). The executor's own validation step
is timed on its own: for a valid value as what ToolExecutor.execute costs over the same
executor with validate_args=False, for an invalid value as the whole execute call, which
fails before the tool runs. Execution: the time ToolExecutor.execute adds over calling the
Python function directly.

Peers (each skipped when missing): pip install jsonschema-rs fastjsonschema jsonschema
Run: python bench/bench_tools.py [--quick]
"""

import sys
import timeit

import brasswick

try:
    import fastjsonschema
except ImportError:
    fastjsonschema = None
try:
    import jsonschema
except ImportError:
    jsonschema = None
try:
    import jsonschema_rs
except ImportError:
    jsonschema_rs = None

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
INVALID = dict(VALUE, days=30)  # one violation: above the maximum


def best_us(fn, number, repeat=5):
    """Best time per call in microseconds over `repeat` runs of `number` calls."""
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1e6


def steady_us(fn, number):
    """Best of many short runs: on a shared machine the least disturbed run is the figure."""
    return best_us(fn, max(number // 400, 50), repeat=max(number // 2000, 10) + 1)


def raising(fn, exc):
    """fn() as a statement that expects `exc`, the way a caller handles a rejected value."""
    def run():
        try:
            fn()
        except exc:
            return
        raise AssertionError("value was accepted")
    return run


def row(label, t, ours=None):
    ratio = f"   ratio {t / ours:6.2f}x" if ours else ""
    print(f"  {label:<40} {t:8.3f}{ratio}")


def bench_peers(n):
    """Valid and invalid values against the compiled peers (ratio = peer time / ours)."""
    validate = brasswick.validate_json_schema
    ours_valid = steady_us(lambda: validate(VALUE, SCHEMA), n)
    ours_invalid = steady_us(raising(lambda: validate(INVALID, SCHEMA), ValueError), n)

    def add(args):
        return None

    registry = brasswick.ToolRegistry()
    registry.register(brasswick.create_tool("weather", "Weather", SCHEMA, add))
    checked = brasswick.ToolExecutor(registry)
    unchecked = brasswick.ToolExecutor(registry, validate_args=False)
    assert checked.execute("weather", INVALID).error.startswith("Invalid arguments: ")
    step_valid = (steady_us(lambda: checked.execute("weather", VALUE), n)
                  - steady_us(lambda: unchecked.execute("weather", VALUE), n))
    step_invalid = steady_us(lambda: checked.execute("weather", INVALID), n)

    peers_valid, peers_invalid = [], []
    if jsonschema_rs is not None:
        rs = jsonschema_rs.validator_for(SCHEMA)
        assert rs.is_valid(VALUE) and not rs.is_valid(INVALID)
        peers_valid.append(("jsonschema-rs is_valid (compiled)",
                            steady_us(lambda: rs.is_valid(VALUE), n)))
        peers_valid.append(("jsonschema-rs validate (compiled)",
                            steady_us(lambda: rs.validate(VALUE), n)))
        peers_invalid.append(("jsonschema-rs validate (compiled)", steady_us(
            raising(lambda: rs.validate(INVALID), jsonschema_rs.ValidationError), n)))
    if fastjsonschema is not None:
        fast = fastjsonschema.compile(SCHEMA)
        peers_valid.append(("fastjsonschema (compiled)", steady_us(lambda: fast(VALUE), n)))
        peers_invalid.append(("fastjsonschema (compiled)", steady_us(
            raising(lambda: fast(INVALID), fastjsonschema.JsonSchemaValueException), n)))

    print("valid value (us per call; ratio = peer / ours)")
    row("brasswick.validate_json_schema", ours_valid)
    for label, t in peers_valid:
        row(label, t, ours_valid)
    print("  the executor's validation step:")
    row("ToolExecutor, validation step", step_valid)
    for label, t in peers_valid:
        row(label, t, step_valid)
    print("invalid value, one violation, the error raised and caught")
    row("brasswick.validate_json_schema", ours_invalid)
    for label, t in peers_invalid:
        row(label, t, ours_invalid)
    print("  ToolExecutor.execute, invalid arguments (no call):")
    row("ToolExecutor.execute, rejected", step_invalid)
    for label, t in peers_invalid:
        row(label, t, step_invalid)


def bench_validation(n):
    if jsonschema is None or fastjsonschema is None:
        print("(jsonschema or fastjsonschema missing: the Python validators are skipped)")
        return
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

    print("validate a typical tool-argument dict, all in one run (us per call)")
    print(f"  brasswick.validate_json_schema   {ours:8.3f}")
    print(f"  fastjsonschema (compiled)        {fast:8.3f}   ratio {fast / ours:6.2f}x")
    print(f"  jsonschema Draft7Validator       {js_prebuilt:8.3f}   "
          f"ratio {js_prebuilt / ours:6.2f}x")
    print(f"  jsonschema.validate              {js_oneshot:8.3f}   ratio {js_oneshot / ours:6.2f}x")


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
    bench_peers(n)
    print()
    bench_validation(n)
    print()
    bench_execution(n)


if __name__ == "__main__":
    main()
