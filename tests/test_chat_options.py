"""The chat methods' keyword-only request options and the answer fields they bring back.

Every option is checked on the wire (the exact body bytes), every bad value before anything
is sent, and every answer field both when the server sends it and when it does not.
"""

import asyncio
import inspect
import json

import pytest

from brasswick import AsyncWickClient, RetryConfig, ToolRegistry, WickClient, create_tool
from fake_server import (chunk, completion, json_reply, sse_reply, stream_lines, tool_call)

MESSAGES = [{"role": "user", "content": "hi"}]
HEAD = b'{"messages":[{"content":"hi","role":"user"}],"model":"m"'
WEATHER = {"type": "function", "function": {
    "name": "weather", "description": "Weather in a city", "strict": True,
    "parameters": {"type": "object", "properties": {"city": {"type": "string"}},
                   "required": ["city"], "additionalProperties": False}}}
PERSON_FORMAT = {"type": "json_schema", "json_schema": {
    "name": "person", "strict": True,
    "schema": {"type": "object", "properties": {"name": {"type": "string"}},
               "required": ["name"]}}}


def registry_with_weather():
    r = ToolRegistry()
    r.register(create_tool("weather", "Weather in a city",
                           {"type": "object", "properties": {"city": {"type": "string"}},
                            "required": ["city"]}, lambda a: "sunny"))
    return r


@pytest.fixture
def client(fake_server):
    return WickClient(api_key="k", base_url=fake_server.base_url)


def body_with(*members: bytes) -> bytes:
    """The request body with these members (given in key order, each after "model")."""
    return HEAD + b"".join(b"," + m for m in members) + b"}"


class TestOnTheWire:
    @pytest.mark.parametrize("options, members", [
        ({"seed": 42}, {"seed": 42}),
        ({"seed": -7}, {"seed": -7}),
        ({"stop": "END"}, {"stop": ["END"]}),
        ({"stop": ("a", "b")}, {"stop": ["a", "b"]}),
        ({"top_p": 0.5}, {"top_p": 0.5}),
        ({"presence_penalty": -1.5, "frequency_penalty": 0.25},
         {"presence_penalty": -1.5, "frequency_penalty": 0.25}),
        ({"user": "u-1"}, {"user": "u-1"}),
        ({"metadata": {"trace": "t1"}}, {"metadata": {"trace": "t1"}}),
        ({"tool_choice": "required"}, {"tool_choice": "required"}),
        ({"tool_choice": {"type": "function", "function": {"name": "weather"}}},
         {"tool_choice": {"type": "function", "function": {"name": "weather"}}}),
        ({"parallel_tool_calls": False}, {"parallel_tool_calls": False}),
        ({"response_format": {"type": "json_object"}},
         {"response_format": {"type": "json_object"}}),
        ({"response_format": PERSON_FORMAT}, {"response_format": PERSON_FORMAT}),
        ({"logprobs": True, "top_logprobs": 3}, {"logprobs": True, "top_logprobs": 3}),
        ({"tools": [WEATHER]}, {"tools": [WEATHER]}),  # as given: "strict" and all
        ({"tools": []}, {}),
        ({"extra_body": {"min_p": 0.05, "vendor": {"mode": "x"}}},
         {"min_p": 0.05, "vendor": {"mode": "x"}}),
    ])
    def test_each_option(self, fake_server, client, options, members):
        client.complete(MESSAGES, model="m", **options)
        expected = {"messages": MESSAGES, "model": "m", **members}
        # The writer sorts every object's keys and writes no spaces.
        assert fake_server.last.body == json.dumps(
            expected, sort_keys=True, separators=(",", ":")).encode()

    def test_registry_sends_its_definitions(self, fake_server, client):
        registry = registry_with_weather()
        client.complete(MESSAGES, model="m", tools=registry, tool_choice="auto")
        body = fake_server.last.json()
        assert body["tools"] == registry.definitions()
        assert body["tool_choice"] == "auto"
        client.complete(MESSAGES, model="m", tools=ToolRegistry())
        assert "tools" not in fake_server.last.json()

    def test_extra_body_is_merged_last(self, fake_server, client):
        client.complete(MESSAGES, model="m", top_p=0.5, seed=1,
                        extra_body={"top_p": 0.9, "seed": None})
        assert fake_server.last.body == body_with(b'"seed":null', b'"top_p":0.9')

    def test_default_metadata_fills_gaps_after_extra_body(self, fake_server):
        async def go():
            c = AsyncWickClient(api_key="k", base_url=fake_server.base_url,
                                default_metadata={"app": "demo", "trace": "default"})
            await c.complete(MESSAGES, model="m", metadata={"trace": "mine"})
            first = fake_server.last.json()["metadata"]
            await c.complete(MESSAGES, model="m", extra_body={"metadata": {"x": 1}})
            return first, fake_server.last.json()["metadata"]
        assert asyncio.run(go()) == ({"app": "demo", "trace": "mine"},
                                     {"app": "demo", "trace": "default", "x": 1})

    def test_extra_headers(self, fake_server, client):
        client.complete(MESSAGES, model="m",
                        extra_headers={"X-Request-Id": "r-1", "authorization": "Bearer other"})
        req = fake_server.last
        assert req.headers["x-request-id"] == "r-1"
        assert req.headers["authorization"] == "Bearer other"
        assert [n for n, _ in req.raw_headers].count("authorization") == 1
        assert req.body == body_with()

    def test_every_method_sends_the_same_options(self, fake_server):
        options = dict(tools=[WEATHER], tool_choice="auto", seed=3, stop=["x"], user="u",
                       metadata={"k": 1}, extra_headers={"X-A": "b"}, extra_body={"n": 1})
        bodies = []

        def record():
            req = fake_server.last
            bodies.append(req.json())
            assert req.headers["x-a"] == "b"

        blocking = WickClient(api_key="k", base_url=fake_server.base_url)
        blocking.complete(MESSAGES, **options)
        record()
        blocking.complete_with_retry(MESSAGES, RetryConfig(max_retries=0), **options)
        record()

        async def go():
            c = AsyncWickClient(api_key="k", base_url=fake_server.base_url)
            await c.complete(MESSAGES, **options)
            record()
            await c.complete_with_retry(MESSAGES, **options)
            record()
            async for _ in await c.complete_stream(MESSAGES, **options,
                                                   stream_options={"include_usage": True}):
                pass
            record()
        asyncio.run(go())
        stream = bodies.pop()
        assert stream.pop("stream") is True
        assert stream.pop("stream_options") == {"include_usage": True}
        assert all(b == bodies[0] for b in bodies + [stream])
        assert bodies[0]["n"] == 1 and bodies[0]["stop"] == ["x"]


class TestRejectedBeforeSending:
    @pytest.mark.parametrize("options, exc, text", [
        ({"seed": "1"}, TypeError, "argument 'seed' must be int, not str"),
        ({"seed": True}, TypeError, "argument 'seed' must be int, not bool"),
        ({"seed": 2**64}, OverflowError, "argument 'seed'"),
        ({"stop": 5}, TypeError, "argument 'stop' must be str or a list of str, not int"),
        ({"stop": ["a", 1]}, TypeError, "argument 'stop': item 1 must be str, not int"),
        ({"top_p": 1.5}, ValueError, "argument 'top_p' must be between 0 and 1, not 1.5"),
        ({"top_p": float("nan")}, ValueError, "argument 'top_p'"),
        ({"presence_penalty": 3}, ValueError, "argument 'presence_penalty' must be between -2"),
        ({"frequency_penalty": "x"}, TypeError, "argument 'frequency_penalty' must be float"),
        ({"user": 1}, TypeError, "argument 'user' must be str, not int"),
        ({"metadata": [1]}, TypeError, "metadata"),
        ({"parallel_tool_calls": 1}, TypeError, "argument 'parallel_tool_calls' must be bool"),
        ({"logprobs": "yes"}, TypeError, "argument 'logprobs' must be bool"),
        ({"top_logprobs": 2}, ValueError, "argument 'top_logprobs' needs logprobs=True"),
        ({"logprobs": True, "top_logprobs": -1}, OverflowError, "argument 'top_logprobs'"),
        ({"tools": "weather"}, TypeError, "argument 'tools' must be a list of tool dicts or a "
                                          "ToolRegistry, not str"),
        ({"tools": [WEATHER, 3]}, TypeError, "argument 'tools': item 1 must be dict, not int"),
        ({"tools": [{"function": {"name": "f"}}]}, ValueError,
         "argument 'tools': item 0 needs a 'type' str"),
        ({"tools": [{"type": "function", "function": {}}]}, ValueError,
         "argument 'tools': item 0 needs 'function': {'name': str, ...}"),
        ({"tool_choice": "always"}, ValueError,
         "argument 'tool_choice' must be 'none', 'auto', 'required' or a dict, not 'always'"),
        ({"tool_choice": {"type": "function"}}, ValueError, "argument 'tool_choice': a function"),
        ({"tool_choice": 1}, TypeError, "argument 'tool_choice' must be str or dict, not int"),
        ({"response_format": "json"}, TypeError, "argument 'response_format' must be dict"),
        ({"response_format": {"type": "xml"}}, ValueError,
         "argument 'response_format' needs 'type': 'text', 'json_object' or 'json_schema'"),
        ({"response_format": {"type": "json_schema", "json_schema": {"schema": {}}}},
         ValueError, "argument 'response_format' needs 'json_schema': {'name': str, ...}"),
        ({"response_format": {"type": "json_schema",
                              "json_schema": {"name": "p", "schema": []}}},
         ValueError, "'json_schema.schema' must be a dict"),
        ({"extra_headers": {"X-A": 1}}, TypeError, "argument 'extra_headers' must map str to str"),
        ({"extra_headers": {"Bad Name": "v"}}, ValueError,
         "argument 'extra_headers': invalid header name 'Bad Name'"),
        ({"extra_headers": {"X-A": "secret\r\nInjected: 1"}}, ValueError,
         "argument 'extra_headers': invalid value for header 'X-A'"),
        ({"extra_body": ["x"]}, TypeError, "argument 'extra_body' must be dict, not list"),
        ({"extra_body": {"stream": True}}, ValueError, "argument 'extra_body' must not set 'stream'"),
    ])
    def test_bad_values(self, fake_server, client, options, exc, text):
        with pytest.raises(exc) as info:
            client.complete(MESSAGES, **options)
        assert text in str(info.value)
        assert "secret" not in str(info.value)
        assert fake_server.requests == []

    def test_options_are_keyword_only(self, client):
        with pytest.raises(TypeError, match="takes at most 4 positional arguments"):
            client.complete(MESSAGES, "m", 0.5, 10, {"k": "v"})

    async def test_async_and_stream_check_before_returning(self, fake_server):
        c = AsyncWickClient(api_key="k", base_url=fake_server.base_url)
        with pytest.raises(ValueError, match="'include_usage' must be a bool"):
            c.complete_stream(MESSAGES, stream_options={"include_usage": "yes"})
        with pytest.raises(TypeError, match="argument 'stream_options' must be dict"):
            c.complete_stream(MESSAGES, stream_options=True)
        with pytest.raises(TypeError, match="unexpected keyword argument 'stream_options'"):
            c.complete(MESSAGES, stream_options={"include_usage": True})
        with pytest.raises(ValueError, match="top_p"):
            c.complete_with_retry(MESSAGES, top_p=-0.1)
        assert fake_server.requests == []


class TestAnswerFields:
    def test_tool_calls_refusal_logprobs_fingerprint(self, fake_server, client):
        body = completion(None, tool_calls=[tool_call("c1", "weather", {"city": "Oslo"})])
        body["system_fingerprint"] = "fp_1"
        message = body["choices"][0]["message"]
        message["refusal"] = "I would rather not."
        logprobs = {"content": [{"token": "x", "logprob": -0.5, "top_logprobs": []}]}
        body["choices"][0]["logprobs"] = logprobs
        fake_server.respond(json_reply(body))
        r = client.complete(MESSAGES)
        assert r["choices"][0]["message"] == {
            "role": "assistant", "content": None,
            "tool_calls": [{"id": "c1", "type": "function",
                            "function": {"name": "weather", "arguments": '{"city": "Oslo"}'}}],
            "refusal": "I would rather not."}
        assert r["choices"][0]["logprobs"] == logprobs
        assert list(r) == ["id", "object", "created", "model", "choices", "usage",
                           "system_fingerprint"]
        assert r["system_fingerprint"] == "fp_1"

    def test_null_fields_add_no_keys(self, fake_server, client):
        body = completion("ok")
        body["system_fingerprint"] = None
        body["choices"][0]["logprobs"] = None
        body["choices"][0]["message"]["refusal"] = None
        fake_server.respond(json_reply(body))
        r = client.complete(MESSAGES)
        assert list(r) == ["id", "object", "created", "model", "choices", "usage"]
        assert r["choices"][0] == {"index": 0, "finish_reason": "stop",
                                   "message": {"role": "assistant", "content": "ok"}}

    async def test_new_fields_of_an_unexpected_shape_are_left_out(self, fake_server, client):
        # Answers that parsed before these fields were read still parse.
        body = completion("ok", usage=False)
        body["system_fingerprint"] = 5
        body["choices"][0]["message"]["refusal"] = ["no"]
        fake_server.respond(json_reply(body))
        r = client.complete(MESSAGES)
        assert list(r) == ["id", "object", "created", "model", "choices"]
        assert r["choices"][0]["message"] == {"role": "assistant", "content": "ok"}
        partial = {**chunk("a"), "usage": {"completion_tokens": 3}, "system_fingerprint": 1}
        fake_server.respond(sse_reply(["data: " + json.dumps(partial), ""]))
        c = AsyncWickClient(api_key="k", base_url=fake_server.base_url)
        [got] = [x async for x in await c.complete_stream(MESSAGES)]
        assert list(got) == ["id", "object", "created", "model", "choices"]

    async def test_stream_tool_call_deltas_and_final_usage(self, fake_server):
        pieces = [
            chunk(role="assistant", tool_calls=[
                {"index": 0, "id": "c1", "type": "function",
                 "function": {"name": "weather", "arguments": ""}}]),
            chunk(tool_calls=[{"index": 0, "function": {"arguments": '{"city":'}}]),
            chunk(tool_calls=[{"index": 0, "function": {"arguments": '"Oslo"}'}}]),
            chunk(finish_reason="tool_calls"),
            {**chunk(), "choices": [], "system_fingerprint": "fp_2",
             "usage": {"prompt_tokens": 3, "completion_tokens": 4, "total_tokens": 7}},
        ]
        lines = [x for p in pieces for x in ("data: " + json.dumps(p), "")] + ["data: [DONE]", ""]
        fake_server.respond(sse_reply(lines))
        c = AsyncWickClient(api_key="k", base_url=fake_server.base_url)
        got = [x async for x in await c.complete_stream(
            MESSAGES, tools=[WEATHER], stream_options={"include_usage": True})]
        assert got[0]["choices"][0]["delta"]["tool_calls"] == [
            {"index": 0, "id": "c1", "type": "function",
             "function": {"name": "weather", "arguments": ""}}]
        arguments = "".join(g["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"]
                            for g in got[:3])
        assert json.loads(arguments) == {"city": "Oslo"}
        assert got[3]["choices"][0]["delta"] == {"role": None, "content": None}
        assert got[4]["choices"] == [] and got[4]["system_fingerprint"] == "fp_2"
        assert got[4]["usage"] == {"prompt_tokens": 3, "completion_tokens": 4, "total_tokens": 7}
        assert "usage" not in got[3]
        assert json.loads(fake_server.last.body)["stream_options"] == {"include_usage": True}

    async def test_stream_without_new_fields_is_unchanged(self, fake_server):
        fake_server.respond(sse_reply(stream_lines(["a"])))
        c = AsyncWickClient(api_key="k", base_url=fake_server.base_url)
        got = [x async for x in await c.complete_stream(MESSAGES)]
        assert [list(g) for g in got] == [["id", "object", "created", "model", "choices"]] * 3
        assert [list(g["choices"][0]["delta"]) for g in got] == [["role", "content"]] * 3


class TestSignatures:
    OPTIONS = ("tools=None, tool_choice=None, parallel_tool_calls=None, response_format=None, "
               "seed=None, stop=None, top_p=None, presence_penalty=None, "
               "frequency_penalty=None, user=None, logprobs=None, top_logprobs=None, "
               "extra_headers=None, extra_body=None")

    @pytest.mark.parametrize("cls, name, head, tail", [
        (WickClient, "complete", "messages, model=None, temperature=None, max_tokens=None, *, "
         "metadata=None", ""),
        (AsyncWickClient, "complete", "messages, model=None, temperature=None, max_tokens=None, "
         "metadata=None, *", ""),
        (AsyncWickClient, "complete_stream", "messages, model=None, temperature=None, "
         "max_tokens=None, *, metadata=None", ", stream_options=None"),
        (WickClient, "complete_with_retry", "messages, retry_config=None, model=None, "
         "temperature=None, max_tokens=None, *, metadata=None", ""),
        (AsyncWickClient, "complete_with_retry", "messages, retry_config=None, model=None, "
         "temperature=None, max_tokens=None, *, metadata=None", ""),
    ])
    def test_keyword_only_part(self, cls, name, head, tail):
        method = getattr(cls, name)
        assert method.__text_signature__ == f"($self, {head}, {self.OPTIONS}{tail})"
        kinds = {p.name: p.kind for p in inspect.signature(method).parameters.values()}
        assert kinds["extra_body"] is inspect.Parameter.KEYWORD_ONLY
        assert kinds["max_tokens"] is inspect.Parameter.POSITIONAL_OR_KEYWORD


def test_readme_example_passes_strict_type_checking(tmp_path):
    """The stubs type every option: the README's example of them passes mypy --strict."""
    pytest.importorskip("mypy")
    from test_readme import EXAMPLES
    from test_surface import run_tool, stub_environment

    [code] = [c for h, c in EXAMPLES if h == "Structured output and tool calls"]
    example = tmp_path / "options_example.py"
    example.write_text(code)
    status, out = run_tool(["mypy", "--strict", str(example)], stub_environment(tmp_path),
                           tmp_path)
    assert status == 0, out
    bad = tmp_path / "bad.py"
    bad.write_text(
        "import brasswick\n"
        "c = brasswick.WickClient()\n"
        "c.complete([{'role': 'user'}], response_format={'type': 'xml'})\n"
        "c.complete([{'role': 'user'}], stop=3)\n"
        "c.complete([{'role': 'user'}], tool_choice='always')\n"
        "c.complete([{'role': 'user'}], response_format={'type': 'json_schema'})\n"
    )
    status, out = run_tool(["mypy", "--strict", str(bad)], stub_environment(tmp_path), tmp_path)
    lines = {int(line.split(":")[1]) for line in out.splitlines() if ": error:" in line}
    assert lines == {3, 4, 5, 6}, out


@pytest.fixture(scope="module")
def dev_server():
    """The bundled dev server (examples/dev_server.py) on a free port: its base URL."""
    import os
    import subprocess
    import sys

    script = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                          "examples", "dev_server.py")
    proc = subprocess.Popen([sys.executable, script, "--port", "0"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        yield f"http://127.0.0.1:{int(proc.stdout.readline())}/v1"
    finally:
        proc.terminate()
        proc.wait()


class TestAgainstTheDevServer:
    """The options do what they say against a server that honours them."""

    def test_structured_output(self, dev_server):
        c = WickClient(api_key="k", base_url=dev_server)
        r = c.complete([{"role": "user", "content": "Ada"}], response_format=PERSON_FORMAT,
                       seed=1, logprobs=True)
        assert json.loads(r["choices"][0]["message"]["content"]) == {"name": "Echo: Ada"}
        assert r["system_fingerprint"] == "fp_dev"
        assert [t["token"] for t in r["choices"][0]["logprobs"]["content"]] == ['{"name":',
                                                                                '"Echo:', 'Ada"}']
        r = c.complete([{"role": "user", "content": "Ada"}],
                       response_format={"type": "json_object"})
        assert json.loads(r["choices"][0]["message"]["content"]) == {"echo": "Echo: Ada"}

    def test_direct_tool_call_and_stop(self, dev_server):
        c = WickClient(api_key="k", base_url=dev_server)
        forced = {"type": "function", "function": {"name": "weather"}}
        r = c.complete([{"role": "user", "content": "no tool named here"}],
                       tools=registry_with_weather(), tool_choice=forced)
        [call] = r["choices"][0]["message"]["tool_calls"]
        assert call["function"]["name"] == "weather" and call["id"] == "call_1"
        r = c.complete([{"role": "user", "content": "weather please"}], tools=[WEATHER],
                       tool_choice="none")
        assert "tool_calls" not in r["choices"][0]["message"]
        r = c.complete([{"role": "user", "content": "one two. three"}], stop=["."])
        assert r["choices"][0]["message"]["content"] == "Echo: one two"

    async def test_stream_usage(self, dev_server):
        c = AsyncWickClient(api_key="k", base_url=dev_server)
        chunks = [x async for x in await c.complete_stream(
            [{"role": "user", "content": "a b c"}], stream_options={"include_usage": True})]
        assert chunks[-1]["choices"] == []
        assert chunks[-1]["usage"]["completion_tokens"] == 4
        assert all("usage" not in x for x in chunks[:-1])
        text = "".join(x["choices"][0]["delta"]["content"] or "" for x in chunks[:-1])
        assert text == "Echo: a b c"
