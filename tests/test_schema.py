import inspect

import pytest

from brasswick import validate_json_schema


def errors_of(value, schema):
    """The joined error text, or None when the value is valid."""
    try:
        assert validate_json_schema(value, schema) is True
    except ValueError as e:
        text = str(e)
        assert text.startswith("Schema validation failed: ")
        return text[len("Schema validation failed: "):]
    return None


class TestSurface:
    def test_signature_and_doc(self):
        assert str(inspect.signature(validate_json_schema)) == "(value, schema)"
        assert validate_json_schema.__doc__.startswith(
            "Validate a JSON value against a JSON schema."
        )

    @pytest.mark.parametrize(
        "value, schema",
        [([1], {}), ({}, []), ("a", {}), ({}, None)],
    )
    def test_both_arguments_must_be_dicts(self, value, schema):
        with pytest.raises(TypeError):
            validate_json_schema(value, schema)

    def test_conversion_errors_propagate(self):
        with pytest.raises(TypeError):
            validate_json_schema({1: "x"}, {})
        with pytest.raises(TypeError):
            validate_json_schema({}, {"properties": {2: {}}})


ANY = {"properties": {"v": {"anyOf": [{"type": "string"}, {"type": "number"}]}}}


class TestKeywords:
    @pytest.mark.parametrize(
        "value, schema, expected",
        [
            # required, displayed without a path
            ({}, {"type": "object", "required": ["name"]}, "missing required property 'name'"),
            ({}, {"required": ["a", 1, "b"]},
             "missing required property 'a'; missing required property 'b'"),
            # nested paths
            ({"n": -1}, {"properties": {"n": {"minimum": 0}}},
             "at 'n': value -1 is less than minimum 0"),
            ({"a": {"b": [1, "x", 2.5]}},
             {"properties": {"a": {"properties": {"b": {"items": {"type": "integer"}}}}}},
             "at 'a.b[1]': expected type 'integer', got 'string'; "
             "at 'a.b[2]': expected type 'integer', got 'number'"),
            # types
            ({"v": 3.0}, {"properties": {"v": {"type": "integer"}}},
             "at 'v': expected type 'integer', got 'number'"),
            ({"v": 3}, {"properties": {"v": {"type": "integer"}}}, None),
            ({"v": True}, {"properties": {"v": {"type": "integer"}}},
             "at 'v': expected type 'integer', got 'boolean'"),
            ({"v": None}, {"properties": {"v": {"type": "null"}}}, None),
            ({"v": 1}, {"properties": {"v": {"type": ["string", "null"]}}}, None),
            ({"v": 1}, {"properties": {"v": {"type": "str"}}}, None),
            ({"a": 1}, {"type": "array"}, "expected type 'array', got 'object'"),
            # number bounds and their printing
            ({"v": 2.5}, {"properties": {"v": {"maximum": 2}}},
             "at 'v': value 2.5 is greater than maximum 2"),
            ({"v": 5}, {"properties": {"v": {"exclusiveMinimum": 5, "exclusiveMaximum": 5}}},
             "at 'v': value 5 must be greater than 5; at 'v': value 5 must be less than 5"),
            ({"v": 1e20}, {"properties": {"v": {"maximum": 1e-7}}},
             "at 'v': value 100000000000000000000 is greater than maximum 0.0000001"),
            ({"v": 1}, {"properties": {"v": {"minimum": "5"}}}, None),
            # strings: code points, not bytes
            ({"s": "é!"}, {"properties": {"s": {"minLength": 2, "maxLength": 2}}}, None),
            ({"s": "😀"}, {"properties": {"s": {"minLength": 2}}},
             "at 's': string length 1 is less than minimum 2"),
            ({"s": "abc"}, {"properties": {"s": {"maxLength": 2}}},
             "at 's': string length 3 is greater than maximum 2"),
            ({"s": "abc"}, {"properties": {"s": {"minLength": 5.0, "maxLength": -1}}}, None),
            # arrays
            ({"a": []}, {"properties": {"a": {"minItems": 1}}},
             "at 'a': array length 0 is less than minimum 1"),
            ({"a": [1, 2, 3]}, {"properties": {"a": {"maxItems": 2}}},
             "at 'a': array length 3 is greater than maximum 2"),
            # additionalProperties only with properties, and only false
            ({"x": 1, "y": 2}, {"additionalProperties": False}, None),
            ({"x": 1, "y": 2},
             {"properties": {"x": {}}, "additionalProperties": {"type": "string"}}, None),
            ({"b": 1, "a": 2, "x": 3}, {"properties": {"x": {}}, "additionalProperties": False},
             "additional property 'a' is not allowed; additional property 'b' is not allowed"),
            # anyOf
            ({"v": True}, ANY, "at 'v': value does not match any of the schemas"),
            ({"v": 1}, ANY, None),
            ({"v": 1}, {"properties": {"v": {"anyOf": []}}},
             "at 'v': value does not match any of the schemas"),
            # anyOf that is not an array turns off every other check
            ({"v": 1}, {"properties": {"v": {"anyOf": {}, "type": "string"}}}, None),
            # enum and const, in the debug form
            ({"v": "c"}, {"properties": {"v": {"enum": ["a", "b"], "const": "a"}}},
             'at \'v\': value must be one of [String("a"), String("b")]; '
             'at \'v\': value must be String("a")'),
            ({"v": 1.0}, {"properties": {"v": {"enum": [1, None, True, [1.5], {"k": "q\""}]}}},
             "at 'v': value must be one of [Number(1), Null, Bool(true), "
             'Array [Number(1.5)], Object {"k": String("q\\"")}]'),
            ({"v": {"k": [1]}}, {"properties": {"v": {"const": {"k": [1]}}}}, None),
            ({"v": 2}, {"properties": {"v": {"const": 1e16}}},
             "at 'v': value must be Number(1e16)"),
            # unknown keywords and non-object schemas impose nothing
            ({"v": 1}, {"properties": {"v": {"oneOf": [], "format": "date", "$ref": "#/x"}}}, None),
            ({"v": 1}, {"properties": {"v": "nonsense"}}, None),
        ],
    )
    def test_errors(self, value, schema, expected):
        assert errors_of(value, schema) == expected

    def test_type_mismatch_stops_before_enum_and_const(self):
        schema = {"properties": {"v": {"type": "string", "enum": ["a"], "const": "a"}}}
        assert errors_of({"v": 1}, schema) == "at 'v': expected type 'string', got 'integer'"


class TestConversionSemantics:
    """Values are checked as py_to_json converts them, whichever way they are read."""

    class Word:
        def __str__(self):
            return "string"

    @pytest.mark.parametrize(
        "value, schema, expected",
        [
            ({"v": float("nan")}, {"properties": {"v": {"type": "null"}}}, None),
            ({"v": float("inf")}, {"properties": {"v": {"enum": [None]}}}, None),
            ({"v": True}, {"properties": {"v": {"enum": [1]}}},
             "at 'v': value must be one of [Number(1)]"),
            ({"v": 1}, {"properties": {"v": {"const": 1.0}}}, "at 'v': value must be Number(1.0)"),
            ({"v": 1}, {"properties": {"v": {"const": True}}}, "at 'v': value must be Bool(true)"),
            ({"v": (1, 2)}, {"properties": {"v": {"type": "string", "const": "(1, 2)"}}}, None),
            ({"v": (1, 2)}, {"properties": {"v": {"type": "array"}}},
             "at 'v': expected type 'array', got 'string'"),
            ({"v": 2**70}, {"properties": {"v": {"type": "integer"}}},
             "at 'v': expected type 'integer', got 'number'"),
            ({"v": 2**63 - 1}, {"properties": {"v": {"type": "integer", "maximum": 2**63}}}, None),
            ({"v": -(2**63)}, {"properties": {"v": {"minimum": 0}}},
             "at 'v': value -9223372036854776000 is less than minimum 0"),
            ({"v": "x"}, {"properties": {"v": {"type": Word()}}}, None),
            ({"v": 1}, {"properties": {"v": {"type": Word()}}},
             "at 'v': expected type 'string', got 'integer'"),
            ({"v": "😀😀"}, {"properties": {"v": {"maxLength": 1, "pattern": "^.$"}}},
             "at 'v': string length 2 is greater than maximum 1; "
             "at 'v': string does not match pattern '^.$'"),
        ],
    )
    def test_values_as_converted(self, value, schema, expected):
        assert errors_of(value, schema) == expected

    @pytest.mark.parametrize(
        "value, schema, exc",
        [
            # Conversion errors surface even in parts the schema never looks at.
            ({"a": 1}, {"x-meta": {1: "one"}}, TypeError),
            ({"a": {2: "two"}}, {"properties": {}}, TypeError),
            ({"s": "\ud800"}, {}, UnicodeEncodeError),
            ({}, {"description": "\udfff"}, UnicodeEncodeError),
        ],
    )
    def test_conversion_errors_anywhere(self, value, schema, exc):
        with pytest.raises(exc):
            validate_json_schema(value, schema)

    def test_dict_and_list_subclasses(self):
        from collections import OrderedDict

        class L(list):
            pass

        schema = OrderedDict(properties={"v": {"type": "array", "items": {"type": "integer"}}})
        assert errors_of(OrderedDict(v=L([1, 2])), schema) is None
        assert errors_of({"v": L([1, "x"])}, schema) == (
            "at 'v[1]': expected type 'integer', got 'string'"
        )


class TestPattern:
    @pytest.mark.parametrize(
        "pattern, text, ok",
        [
            (r"\d+", "ab12cd", True),          # unanchored search
            (r"^\d+$", "ab12cd", False),
            (r"(?i)^hello", "HeLLo world", True),
            (r"^\p{Lu}", "Émile", True),
            ("(", "anything", True),            # does not compile: skipped
            ("[z-a]", "anything", True),
        ],
    )
    def test_pattern(self, pattern, text, ok):
        result = errors_of({"s": text}, {"properties": {"s": {"pattern": pattern}}})
        assert result == (None if ok else f"at 's': string does not match pattern '{pattern}'")

    def test_no_catastrophic_backtracking(self):
        # A backtracking engine needs ~2^40 steps here; a linear-time one answers at once.
        text = "a" * 40 + "!"
        assert errors_of({"s": text}, {"properties": {"s": {"pattern": "^(a+)+$"}}}) is not None

    def test_many_distinct_patterns(self):
        for i in range(2000):
            assert errors_of({"s": f"x{i}"}, {"properties": {"s": {"pattern": f"^x{i}$"}}}) is None


class TestDepth:
    def test_deep_value_raises_recursion_error(self):
        value = {}
        for _ in range(100_000):
            value = {"a": value}
        with pytest.raises(RecursionError):
            validate_json_schema(value, {})

    def test_schema_nested_beyond_the_cap_reports_an_error(self):
        schema, value = {}, 1
        for _ in range(600):
            schema, value = {"items": schema}, [value]
        assert "nested deeper than" in errors_of({"v": value}, {"properties": {"v": schema}})

        from brasswick import ToolExecutor, ToolRegistry, create_tool

        registry = ToolRegistry()
        registry.register(create_tool("t", "t", {"properties": {"v": schema}}, lambda a: 1))
        result = ToolExecutor(registry).execute("t", {"v": value})
        assert not result.success and "nested deeper than" in result.error


class TestInPlaceCheckAgreesWithConversion:
    """Plain dicts are checked in place; a dict subclass always goes through conversion. Both
    must reach the same verdict for every value and schema."""

    class Sub(dict):
        pass

    @classmethod
    def random_value(cls, rng, depth=0):
        kinds = ["null", "bool", "int", "float", "str"] + (["list", "dict"] if depth < 3 else [])
        kind = rng.choice(kinds)
        if kind == "null":
            return None
        if kind == "bool":
            return rng.random() < 0.5
        if kind == "int":
            return rng.choice([0, 1, 2, 3, -1, 5, 10, 2**40])
        if kind == "float":
            return rng.choice([0.5, 1.0, 2.5, -1.5, 3.0, float("nan")])
        if kind == "str":
            return rng.choice(["", "a", "ab", "abc", "é!", "x1", "😀"])
        if kind == "list":
            return [cls.random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
        return {rng.choice("abcd"): cls.random_value(rng, depth + 1)
                for _ in range(rng.randrange(4))}

    @classmethod
    def random_schema(cls, rng, depth=0):
        schema = {}
        for _ in range(rng.randrange(1, 4)):
            key = rng.choice([
                "type", "minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum",
                "minLength", "maxLength", "pattern", "minItems", "maxItems", "enum", "const",
                "required", "additionalProperties", "items", "properties", "anyOf",
            ])
            if key == "type":
                schema[key] = rng.choice(["null", "boolean", "integer", "number", "string",
                                          "array", "object", "other", ["string"]])
            elif key in ("minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum"):
                schema[key] = rng.choice([0, 1, 2.5, -1, "1"])
            elif key in ("minLength", "maxLength", "minItems", "maxItems"):
                schema[key] = rng.choice([0, 1, 2, 3, -1, 2.0])
            elif key == "pattern":
                schema[key] = rng.choice(["^a", "b", "\\d", "(", "^.$"])
            elif key in ("enum", "const"):
                values = [cls.random_value(rng, 2) for _ in range(3)]
                schema[key] = values if key == "enum" else values[0]
            elif key == "required":
                schema[key] = [rng.choice("abcd"), rng.choice(["a", 1])]
            elif key == "additionalProperties":
                schema[key] = rng.choice([False, True, {}])
            elif depth < 2 and key == "items":
                schema[key] = cls.random_schema(rng, depth + 1)
            elif depth < 2 and key == "properties":
                schema[key] = {rng.choice("abcd"): cls.random_schema(rng, depth + 1)
                               for _ in range(rng.randrange(3))}
            elif depth < 2 and key == "anyOf":
                schema[key] = [cls.random_schema(rng, depth + 1) for _ in range(rng.randrange(3))]
        return schema

    @staticmethod
    def verdict(value, schema):
        try:
            return validate_json_schema(value, schema)
        except ValueError as e:
            return str(e)

    def test_errors_follow_key_order_not_insertion_order(self):
        schema = {"properties": {"z": {"type": "string"}, "b": {"type": "string"},
                                 "a": {"maximum": 0}},
                  "additionalProperties": False}
        value = {"y": 1, "z": 1, "x": 1, "a": 1, "b": 1}
        expected = ("at 'a': value 1 is greater than maximum 0; "
                    "at 'b': expected type 'string', got 'integer'; "
                    "at 'z': expected type 'string', got 'integer'; "
                    "additional property 'x' is not allowed; "
                    "additional property 'y' is not allowed")
        assert errors_of(value, schema) == expected
        assert errors_of(self.Sub(value), schema) == expected

    def test_random_cases(self):
        import random

        rng = random.Random(1234)
        for _ in range(3000):
            schema = {"properties": {"v": self.random_schema(rng)}}
            value = {"v": self.random_value(rng)}
            assert self.verdict(value, schema) == self.verdict(self.Sub(value), schema), (
                value, schema)

    def test_executor_prepared_schema_agrees(self):
        """The executor prepares each tool's schema once; its verdicts and error texts must be
        those of validate_json_schema."""
        import random

        from brasswick import ToolExecutor, ToolRegistry, create_tool

        rng = random.Random(4321)
        for _ in range(300):
            schema = {"properties": {"v": self.random_schema(rng)}}
            registry = ToolRegistry()
            registry.register(create_tool("t", "t", schema, lambda args: "ran"))
            executor = ToolExecutor(registry)
            for _ in range(5):
                value = {"v": self.random_value(rng)}
                verdict = self.verdict(value, schema)
                result = executor.execute("t", value)
                if verdict is True:
                    assert result.success, (value, schema, result.error)
                else:
                    expected = verdict.replace("Schema validation failed: ", "Invalid arguments: ")
                    assert result.error == expected, (value, schema)
