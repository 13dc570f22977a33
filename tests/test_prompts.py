import inspect
from collections import OrderedDict

import pytest

from brasswick import CommonPrompts, PromptConfig, PromptLibrary, PromptTemplate

NBSP = "\u00a0"
IDEO = "\u3000"  # ideographic space: White_Space, but not ASCII


def render(template, strict=False, defaults=(), **variables):
    t = PromptTemplate(template)
    for key, value in defaults:
        t = t.with_default(key, value)
    if strict:
        t = t.strict()
    return t.render(variables)


# (value, filter text, result)
FILTERS = [
    ("hello", "upper", "HELLO"),
    ("straße", "uppercase", "STRASSE"),
    ("ÀB", "lower", "àb"),
    ("ΟΔΟΣ", "lowercase", "οδος"),  # final sigma
    ("abc", "UPPER", "ABC"),
    ("ABC", "LoWeR", "abc"),
    (f"  hi \t{IDEO}", "trim", "hi"),
    (f"{NBSP}x{NBSP}", "strip", "x"),
    ("  hello   WORLD ", "title", "Hello World"),
    (f"ßig{IDEO}ǆEMAL", "title", "SSig Ǆemal"),
    ("", "title", ""),
    ("hELLO", "capitalize", "HELLO"),
    ("ßa b", "capitalize", "SSa b"),
    ("", "capitalize", ""),
    ("héllo", "length", "6"),
    ("", "length", "0"),
    ("one  two\tthree", "wordcount", "3"),
    (f" {IDEO} ", "wordcount", "0"),
    ("abé€", "reverse", "€éba"),
    ("élan", "first", "é"),
    ("", "first", ""),
    ("café", "last", "é"),
    ("", "last", ""),
    ("x", "default", "x"),
    ("x", "DEFAULT", "x"),
    # truncate: byte lengths, an unsigned count, cuts never split a character
    ("Hello world", "truncate(5)", "Hello..."),
    ("Hello", "truncate(5)", "Hello"),
    ("Hello world", "truncate( +5 )", "Hello..."),
    ("Hello", "truncate(0)", "..."),
    ("héllo", "truncate(2)", "h..."),
    ("Hello", "Truncate(3)", "Hello"),
    ("Hello", "truncate(-1)", "Hello"),
    ("Hello", "truncate(1 0)", "Hello"),
    ("Hello", "truncate(++1)", "Hello"),
    ("Hello", "truncate()", "Hello"),
    ("Hello", "truncate(99999999999999999999999)", "Hello"),
    # replace: two arguments, quotes and white space trimmed
    ("banana", "replace('a', 'o')", "bonono"),
    ("banana", 'replace("an", "")', "ba"),
    ("banana", "replace( a , o )", "bonono"),
    ("a-b", "replace(\"'-'\", '+')", "a+b"),
    ("aaa", "replace(aa, b)", "ba"),
    ("abc", "replace('', '-')", "-a-b-c-"),
    ("banana", "replace(a,b,c)", "banana"),
    ("banana", "replace(a)", "banana"),
    ("banana", "Replace(a, o)", "banana"),
    # default(...): only for an empty value; white space kept
    ("", "default('none')", "none"),
    ("", 'default("n/a")', "n/a"),
    ("set", "default('none')", "set"),
    ("", "default( 'x' )", " 'x' "),
    ("", "default()", ""),
    # one filter per placeholder; unknown filters pass the value through
    (" a ", "upper | trim", " a "),
    ("abc", "unknown", "abc"),
]


@pytest.mark.parametrize("value, filter_text, expected", FILTERS)
def test_filters(value, filter_text, expected):
    assert render("{{ v | " + filter_text + " }}", v=value) == expected


# (template, variables, result), non-strict, no defaults
RENDERING = [
    ("Hello {{name}}!", {"name": "Ada"}, "Hello Ada!"),
    ("Hello {{   name   }}!", {"name": "Ada"}, "Hello Ada!"),
    (f"{{{{{IDEO}name{NBSP}}}}}", {"name": "Ada"}, "Ada"),
    ("A{{missing}}B", {}, "AB"),
    ("{{ first name }}", {"first name": "Ada"}, "Ada"),
    # a name with white space cannot take a filter: the placeholder stays as written
    ("{{ first name | upper }}", {"first name": "Ada"}, "{{ first name | upper }}"),
    # missing names are filtered as the text "{{x}}", which the second pass then resolves
    ("{{ x | length }}", {}, "5"),
    ("{{ x | upper }}", {}, ""),
    ("{{ x | upper }}", {"X": "big"}, "big"),
    ("{{ t | default('none') }}", {}, ""),
    # first-pass output is scanned again, second-pass output is not
    ("{{ a | trim }}", {"a": " {{ y }} ", "y": "Y"}, "Y"),
    ("{{ b }}", {"b": "{{ y }}", "y": "Y"}, "{{ y }}"),
    # an empty first-pass value joins the text around it into a placeholder
    ("{{ a }{{ b | trim }}}", {"a": "A", "b": " "}, "A"),
    ("{{ a }{{ b | trim }}}", {"a": "A", "b": "x"}, "{{ a }x}"),
    ("{{{ b | trim }}{ a }}", {"a": "A", "b": ""}, "A"),
    ("{{a}}{{a}}", {"a": "1"}, "11"),
    ("{{ }}", {}, ""),
    ("{{}}", {}, "{{}}"),
    ("{{a|}}", {"a": "1"}, "{{a|}}"),
    ("{{{a}}}", {"{a": "x"}, "x}"),
    ("{{a}", {"a": "1"}, "{{a}"),
    ("no placeholders", {"a": "1"}, "no placeholders"),
    ("", {}, ""),
    ("{{ é }}", {"é": "ü"}, "ü"),
]


@pytest.mark.parametrize("template, variables, expected", RENDERING)
def test_rendering(template, variables, expected):
    assert PromptTemplate(template).render(variables) == expected


class TestDefaultsAndStrict:
    def test_variables_win_over_defaults(self):
        t = PromptTemplate("{{a}}-{{b}}").with_default("a", "da").with_default("b", "db")
        assert t.render({"a": "va"}) == "va-db"
        assert t.with_default("b", "new").render({}) == "da-new"

    def test_strict_missing_variable(self):
        t = PromptTemplate("A{{missing}}B").strict()
        with pytest.raises(ValueError, match="^Missing required variable: missing$"):
            t.render({})
        assert t.render({"missing": "-"}) == "A-B"

    @pytest.mark.parametrize(
        "template, missing",
        [("{{b}}{{a}}", "b"), ("{{ x | upper }}", "x"), (f"{{{{ {IDEO}z }}}}", "z")],
    )
    def test_strict_reports_first_missing_name(self, template, missing):
        with pytest.raises(ValueError) as err:
            PromptTemplate(template).strict().render({})
        assert str(err.value) == f"Missing required variable: {missing}"

    def test_strict_accepts_defaults(self):
        t = PromptTemplate("{{a}} {{b}}").with_default("a", "1").with_default("b", "2").strict()
        assert t.render({}) == "1 2"

    def test_strict_keeps_names_missing_in_second_pass(self):
        # "a" validates; its filtered value brings in a name nobody set
        t = PromptTemplate("{{ a | trim }}!").strict()
        assert t.render({"a": "{{q}}"}) == "{{ q }}!"

    def test_builders_leave_receiver_unchanged(self):
        base = PromptTemplate("{{a}}")
        assert base.with_default("a", "x").strict().render({"a": "y"}) == "y"
        assert base.render({}) == ""
        with pytest.raises(ValueError):
            base.with_default("b", "x").strict().render({})
        # strict mode and the defaults carry over to later copies
        t = base.strict().with_default("a", "d")
        assert t.render({}) == "d"
        with pytest.raises(ValueError, match="variable: b"):
            PromptTemplate("{{b}}").strict().with_default("a", "1").render({})


class TestVariables:
    @pytest.mark.parametrize(
        "template, names",
        [
            ("{{a}}{{a}}", ["a", "a"]),
            ("no braces", []),
            ("{{a}} and {{ a | upper }}", ["a", "a | upper"]),
            ("{{ first name }} {{}}", ["first name"]),
            ("{{x} {{y}}", ["y"]),
        ],
    )
    def test_variables(self, template, names):
        assert PromptTemplate(template).variables() == names


class TestSurface:
    def test_docs_and_signatures(self):
        assert PromptTemplate.__doc__ == "A prompt template with variable substitution."
        assert str(inspect.signature(PromptTemplate)) == "(template)"
        assert PromptTemplate.template.__doc__ == "Get the raw template string."
        assert PromptTemplate.render.__doc__ == "Render the template with the given variables."
        assert str(inspect.signature(PromptTemplate.with_default)) == "(self, /, key, value)"
        assert PromptLibrary.__doc__ == "A library for storing and retrieving prompt templates."
        assert str(inspect.signature(PromptLibrary.add_with_category)) == (
            "(self, /, name, template, category)"
        )
        assert PromptConfig.__doc__ == "Configuration for a prompt template."
        assert str(inspect.signature(PromptConfig)) == "(name, template)"
        assert CommonPrompts.__doc__ == "Common prompt templates for typical use cases."
        assert CommonPrompts.library.__doc__ == "Create a library with all common prompts."

    @pytest.mark.parametrize(
        "template, shown",
        [
            ("Hello {{name}}", "PromptTemplate(template='Hello {{name}}', vars=[\"name\"])"),
            ("it's {{ a\"b }}{{c}}", "PromptTemplate(template='it's {{ a\"b }}{{c}}', "
             'vars=["a\\"b", "c"])'),
            ("x" * 60, "PromptTemplate(template='" + "x" * 50 + "...', vars=[])"),
            ("x" * 49 + "é", "PromptTemplate(template='" + "x" * 49 + "...', vars=[])"),
        ],
    )
    def test_template_repr(self, template, shown):
        assert repr(PromptTemplate(template)) == shown

    def test_template_property(self):
        assert PromptTemplate("{{a}} b").template == "{{a}} b"

    def test_dict_subclass_accepted(self):
        assert PromptTemplate("{{a}}").render(OrderedDict(a="1")) == "1"

    def test_str_subclass_keys_and_values(self):
        class S(str):
            pass

        assert PromptTemplate("{{a}}{{ b | upper }}").render({S("a"): S("1"), "b": S("é")}) == "1É"

    def test_names_brought_in_by_values_among_many_variables(self):
        # the first-pass value names a variable the template itself never mentions
        variables = {f"k{i}": f"v{i}" for i in range(40)}
        variables["a"] = " {{ k17 }} "
        assert PromptTemplate("{{ a | trim }}-{{ k3 }}").render(variables) == "v17-v3"

    @pytest.mark.parametrize(
        "call",
        [
            lambda: PromptTemplate(1),
            lambda: PromptTemplate("x").render([("a", "b")]),
            lambda: PromptTemplate("x").render({"a": 1}),
            lambda: PromptTemplate("x").render({1: "a"}),
            lambda: PromptTemplate("x").render(None),
            lambda: PromptTemplate("x").with_default(1, "x"),
            lambda: PromptTemplate("x").with_default("k", None),
            lambda: PromptLibrary().add("a", "{{x}}"),
            lambda: PromptLibrary().add(1, PromptTemplate("x")),
            lambda: PromptLibrary().render("a", {"x": 2}),
            lambda: PromptConfig("a", None),
            lambda: PromptConfig("a", "b").with_tag(3),
        ],
    )
    def test_wrong_types(self, call):
        with pytest.raises(TypeError):
            call()

    def test_type_error_names_parameter(self):
        with pytest.raises(TypeError, match="template"):
            PromptTemplate(template=5)
        with pytest.raises(TypeError, match="value"):
            PromptTemplate("x").with_default("k", value=5)


class TestLibrary:
    def test_add_get_remove(self):
        lib = PromptLibrary()
        t = PromptTemplate("{{a}}!")
        assert lib.add("t", t) is None
        assert len(lib) == 1 and lib.has("t") and not lib.has("u")
        got = lib.get("t")
        assert got.render({"a": "x"}) == "x!" and got is not t
        assert lib.get("u") is None
        lib.add("t", PromptTemplate("replaced"))
        assert len(lib) == 1 and lib.render("t", {}) == "replaced"
        assert lib.categories() == []
        assert lib.remove("t").template == "replaced"
        assert lib.remove("t") is None
        assert len(lib) == 0 and repr(lib) == "PromptLibrary(templates=0)"

    def test_categories_keep_repetitions_and_remove_clears_them(self):
        lib = PromptLibrary()
        t = PromptTemplate("x")
        lib.add_with_category("a", t, "c1")
        lib.add_with_category("a", t, "c1")
        lib.add_with_category("a", t, "c2")
        lib.add_with_category("b", t, "c1")
        assert lib.list_by_category("c1") == ["a", "a", "b"]
        assert sorted(lib.categories()) == ["c1", "c2"]
        assert sorted(lib.list()) == ["a", "b"]
        lib.remove("a")
        assert lib.list_by_category("c1") == ["b"]
        assert lib.list_by_category("c2") == []
        assert sorted(lib.categories()) == ["c1", "c2"]
        assert lib.list_by_category("never") == []

    def test_render_errors(self):
        lib = PromptLibrary()
        with pytest.raises(ValueError, match="^Template not found: nope$"):
            lib.render("nope", {})
        lib.add("s", PromptTemplate("{{q}}").strict())
        with pytest.raises(ValueError, match="^Missing required variable: q$"):
            lib.render("s", {})
        assert lib.render("s", {"q": "1"}) == "1"

    def test_stored_copy_is_independent(self):
        lib = PromptLibrary()
        t = PromptTemplate("{{a}}")
        lib.add("t", t)
        t.with_default("a", "changed")  # a new object; the stored one is unaffected
        assert lib.render("t", {}) == ""


class TestPromptConfig:
    def test_defaults_and_builders(self):
        c = PromptConfig("greet", "Hi {{name}}")
        assert (c.name, c.template, c.description, c.category, c.tags) == (
            "greet", "Hi {{name}}", "", None, []
        )
        d = c.with_description("says hi").with_category("social").with_tag("t").with_tag("t")
        assert (d.description, d.category, d.tags) == ("says hi", "social", ["t", "t"])
        assert (c.description, c.category, c.tags) == ("", None, [])

    def test_to_template(self):
        c = PromptConfig("greet", "Hi {{name}}").with_default("name", "you")
        assert c.to_template().render({}) == "Hi you"
        assert c.with_default("name", "all").to_template().render({}) == "Hi all"
        assert c.to_template().render({"name": "Bo"}) == "Hi Bo"

    def test_repr(self):
        assert repr(PromptConfig("n", "t")) == "PromptConfig(name='n', template='t')"
        assert repr(PromptConfig("n", "y" * 51)) == (
            "PromptConfig(name='n', template='" + "y" * 50 + "...')"
        )


COMMON = {
    "summarize": ("Summarize the following text in {{style}} style:\n\n{{text}}\n\nSummary:",
                  {"style": "concise"}),
    "translate": ("Translate the following text to {{target_language}}:\n\n{{text}}\n\n"
                  "Translation:", {}),
    "qa": ("Context:\n{{context}}\n\nQuestion: {{question}}\n\n"
           "Answer based only on the context provided:", {}),
    "code_review": ("Review the following {{language}} code for issues, improvements, and best "
                    "practices:\n\n```{{language}}\n{{code}}\n```\n\nProvide a detailed review:",
                    {"language": ""}),
    "classify": ("Classify the following text into one of these categories: {{categories}}\n\n"
                 "Text: {{text}}\n\nCategory:", {}),
    "extract_entities": ("Extract all {{entity_type}} entities from the following text:\n\n"
                         "{{text}}\n\nEntities (as JSON array):", {"entity_type": "named"}),
    "rewrite": ("Rewrite the following text in {{tone}} tone:\n\n{{text}}\n\nRewritten:",
                {"tone": "professional"}),
    "chain_of_thought": ("{{question}}\n\nLet's think step by step:", {}),
}


class TestCommonPrompts:
    @pytest.mark.parametrize("name", list(COMMON))
    def test_texts_and_defaults(self, name):
        text, defaults = COMMON[name]
        t = getattr(CommonPrompts, name)()
        assert t.template == text
        # defaults fill in; every other placeholder renders empty (strict mode is off)
        expected = text
        for var in set(t.variables()):
            expected = expected.replace("{{" + var + "}}", defaults.get(var, ""))
        assert t.render({}) == expected

    def test_summarize_with_text(self):
        assert CommonPrompts.summarize().render({"text": "abc"}) == (
            "Summarize the following text in concise style:\n\nabc\n\nSummary:"
        )

    def test_library(self):
        lib = CommonPrompts.library()
        assert len(lib) == 8 and lib.has("qa")
        assert sorted(lib.list()) == sorted(COMMON)
        assert lib.list_by_category("text") == ["summarize", "translate", "rewrite"]
        assert sorted(lib.categories()) == [
            "classification", "code", "extraction", "qa", "reasoning", "text"
        ]
        assert lib.render("chain_of_thought", {"question": "Why?"}) == (
            "Why?\n\nLet's think step by step:"
        )
        assert isinstance(CommonPrompts(), CommonPrompts)
