"""WickClient and AsyncWickClient: what they send, what they return, and how they fail."""

import _thread
import asyncio
import gc
import inspect
import sys
import threading

import pytest

from brasswick import AsyncWickClient, WickClient
from fake_server import Gate, completion, error_reply, json_reply, stall_reply, text_reply

MESSAGES = [{"role": "user", "content": "hi"}]
KEY = "sk-test-secret-123"


@pytest.fixture
def client(fake_server):
    return WickClient(api_key=KEY, base_url=fake_server.base_url)


class TestRequests:
    def test_chat_request(self, fake_server, client):
        client.complete(MESSAGES, model="m", temperature=0.5, max_tokens=7)
        req = fake_server.last
        assert (req.method, req.path) == ("POST", "/v1/chat/completions")
        assert req.headers["authorization"] == f"Bearer {KEY}"
        assert req.headers["content-type"] == "application/json"
        assert req.body == (b'{"max_tokens":7,"messages":[{"content":"hi","role":"user"}],'
                            b'"model":"m","temperature":0.5}')

    def test_model_defaults_to_configured_one(self, fake_server):
        WickClient(api_key=KEY, base_url=fake_server.base_url, default_model="dm").complete(MESSAGES)
        assert fake_server.last.json()["model"] == "dm"

    def test_url_is_plain_concatenation(self, fake_server):
        WickClient(api_key=KEY, base_url=fake_server.base_url + "/").complete(MESSAGES)
        assert fake_server.last.path == "/v1//chat/completions"

    def test_list_models_is_a_get_without_body(self, fake_server, client):
        client.list_models()
        req = fake_server.last
        assert (req.method, req.path, req.body) == ("GET", "/v1/models", b"")
        assert req.headers["authorization"] == f"Bearer {KEY}"

    @pytest.mark.parametrize("call, expected_input", [
        (lambda c: c.embed("one"), "one"),
        (lambda c: c.embed_batch(["a", "b"]), ["a", "b"]),
        (lambda c: c.embed_batch(("a",), model="e"), ["a"]),
    ])
    def test_embedding_requests(self, fake_server, client, call, expected_input):
        call(client)
        body = fake_server.last.json()
        assert fake_server.last.path == "/v1/embeddings"
        assert body["input"] == expected_input
        assert set(body) == {"input", "model"}

    def test_default_header_replaces_authorization(self, fake_server):
        async def go():
            c = AsyncWickClient(api_key=KEY, base_url=fake_server.base_url,
                                default_headers={"authorization": "Token x", "X-Team": "a"})
            await c.complete(MESSAGES)
        asyncio.run(go())
        req = fake_server.last
        assert req.headers["authorization"] == "Token x"
        assert req.headers["x-team"] == "a"
        assert [n.lower() for n, _ in req.raw_headers].count("authorization") == 1


class TestDefaultMetadata:
    @pytest.mark.parametrize("defaults, request_metadata, sent", [
        ({"team": "a", "env": "prod"}, {"team": "b"}, {"team": "b", "env": "prod"}),
        ({"team": "a"}, None, {"team": "a"}),
        ({}, None, None),
        ({}, {"k": [1, 2]}, {"k": [1, 2]}),
    ])
    async def test_merge_into_chat_body(self, fake_server, defaults, request_metadata, sent):
        c = AsyncWickClient(api_key=KEY, base_url=fake_server.base_url, default_metadata=defaults)
        await c.complete(MESSAGES, metadata=request_metadata)
        body = fake_server.last.json()
        assert body.get("metadata") == sent
        if sent is None:
            assert "metadata" not in body

    async def test_embeddings_receive_defaults(self, fake_server):
        c = AsyncWickClient(api_key=KEY, base_url=fake_server.base_url,
                            default_metadata={"n": 1.5, "tags": ["x"]})
        await c.embed("t")
        assert fake_server.last.json()["metadata"] == {"n": 1.5, "tags": ["x"]}


class TestResults:
    def test_completion_dict(self, fake_server, client):
        fake_server.respond(completion("Hello there", tool_calls=None, usage=False))
        r = client.complete(MESSAGES)
        assert r == {
            "id": "chatcmpl-fake", "object": "chat.completion", "created": 1700000000,
            "model": "fake-model",
            "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello there"},
                         "finish_reason": "stop"}],
        }
        assert list(r) == ["id", "object", "created", "model", "choices"]

    def test_usage_and_tool_call_message(self, fake_server, client):
        call = {"id": "c1", "type": "function", "function": {"name": "f", "arguments": "{}"}}
        fake_server.respond(completion(None, tool_calls=[call]))
        r = client.complete(MESSAGES)
        assert r["choices"][0]["message"] == {"role": "assistant", "content": None,
                                              "tool_calls": [call]}
        assert r["choices"][0]["finish_reason"] == "tool_calls"
        assert r["usage"] == {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}
        assert list(r)[-1] == "usage"

    def test_embedding_dict(self, fake_server, client):
        fake_server.respond({"object": "list", "model": "e",
                             "data": [{"object": "embedding", "index": 0, "embedding": [0.1, 2, -0.5]}],
                             "usage": {"prompt_tokens": 3, "total_tokens": 3}})
        r = client.embed("x")
        assert r == {"object": "list", "model": "e",
                     "data": [{"object": "embedding", "index": 0,
                               "embedding": [0.10000000149011612, 2.0, -0.5]}],
                     "usage": {"prompt_tokens": 3, "total_tokens": 3}}
        assert list(r["data"][0]) == ["object", "index", "embedding"]

    def test_model_list_dict(self, fake_server, client):
        fake_server.respond({"object": "list", "data": [
            {"id": "a", "object": "model"},
            {"id": "b", "object": "model", "created": 5, "owned_by": "me", "extra": 1}]})
        assert client.list_models() == {"object": "list", "data": [
            {"id": "a", "object": "model", "created": None, "owned_by": None},
            {"id": "b", "object": "model", "created": 5, "owned_by": "me"}]}


class TestServerErrors:
    @pytest.mark.parametrize("reply, text", [
        (error_reply(400, "bad input"), "[400] bad input"),
        (error_reply(401, "who are you"), "[401] who are you"),
        (error_reply(401, 42), "[401] Unknown error"),
        (error_reply(404, "no such model"), "[404] Model 'no such model' not found"),
        (error_reply(429, "slow down"), "[429] slow down"),
        (error_reply(503, "overloaded"), "[503] overloaded"),
        (text_reply("<html>oops</html>", 500, content_type="text/html"), "[500] Unknown error"),
        (json_reply({"error": "flat"}, 418), "[418] Unknown error"),
    ])
    def test_status_mapping(self, fake_server, client, reply, text):
        fake_server.respond(reply)
        with pytest.raises(RuntimeError) as e:
            client.complete(MESSAGES)
        assert str(e.value) == text
        assert e.value.args == (text,)

    @pytest.mark.parametrize("body, detail", [
        ("not json", ""),
        ('{"id": "x"}', "missing field `object`"),
        ('{"id":"c","object":"o","created":1,"model":"m","choices":[{"index":0,"message":{}}]}',
         "missing field `role`"),
    ])
    def test_unexpected_success_body_is_a_network_error(self, fake_server, client, body, detail):
        fake_server.respond(text_reply(body, content_type="application/json"))
        with pytest.raises(RuntimeError, match=r"^Network error: error decoding response body: ") as e:
            client.complete(MESSAGES)
        assert detail in str(e.value)

    def test_embeddings_without_usage_fail(self, fake_server, client):
        fake_server.respond({"object": "list", "model": "e", "data": []})
        with pytest.raises(RuntimeError, match="missing field `usage`"):
            client.embed("x")


class TestConfigErrors:
    @pytest.mark.parametrize("key", ["sk-abc\ndef", "sk\x00x", "sk\x7f", "k\r"])
    def test_api_key_with_control_characters(self, fake_server, key):
        c = WickClient(api_key=key, base_url=fake_server.base_url)
        with pytest.raises(RuntimeError, match=r"^Config error: Invalid API key: ") as e:
            c.complete(MESSAGES)
        assert key not in str(e.value) and "sk" not in str(e.value)
        assert fake_server.requests == []

    @pytest.mark.parametrize("headers, text", [
        ({"bad name": "v"}, "Config error: Invalid default header name 'bad name': "),
        ({"": "v"}, "Config error: Invalid default header name '': "),
        ({"X-Ok": "line\nbreak"}, "Config error: Invalid default header value for 'X-Ok': "),
    ])
    async def test_bad_default_headers(self, fake_server, headers, text):
        c = AsyncWickClient(api_key=KEY, base_url=fake_server.base_url, default_headers=headers)
        with pytest.raises(RuntimeError) as e:
            await c.complete(MESSAGES)
        assert str(e.value).startswith(text)
        assert "line" not in str(e.value) and KEY not in str(e.value)
        assert fake_server.requests == []

    def test_tab_is_allowed_in_header_values(self, fake_server):
        async def go():
            c = AsyncWickClient(api_key="a\tb", base_url=fake_server.base_url)
            await c.list_models()
        asyncio.run(go())
        assert fake_server.last.headers["authorization"] == "Bearer a\tb"


class TestArguments:
    @pytest.mark.parametrize("call, exc, text", [
        (lambda c: c.complete([{"content": "hi"}]), KeyError, "Missing 'role' key"),
        (lambda c: c.complete([{"role": "user", "content": None}]), TypeError, "content"),
        (lambda c: c.complete([{"role": 1}]), TypeError, "role"),
        (lambda c: c.complete(({"role": "user"},)), TypeError, "messages"),
        (lambda c: c.complete(["hi"]), TypeError, "messages"),
        (lambda c: c.complete(MESSAGES, temperature="hot"), TypeError, "temperature"),
        (lambda c: c.complete(MESSAGES, max_tokens=-1), OverflowError, "argument 'max_tokens'"),
        (lambda c: c.complete(MESSAGES, max_tokens=2**32), OverflowError, "argument 'max_tokens'"),
        (lambda c: c.complete(MESSAGES, model=3), TypeError, "model"),
        (lambda c: c.embed(b"x"), TypeError, "text"),
        (lambda c: c.embed_batch("abc"), TypeError, "texts"),
        (lambda c: c.embed_batch(["a", 1]), TypeError, "texts"),
        (lambda c: c.complete(MESSAGES, bogus=1), TypeError, "bogus"),
    ])
    def test_rejected_before_sending(self, fake_server, client, call, exc, text):
        with pytest.raises(exc) as e:
            call(client)
        assert text in str(e.value)
        if exc is KeyError:
            assert e.value.args == (text,)
        assert fake_server.requests == []

    def test_message_without_content_and_extra_keys(self, fake_server, client):
        client.complete([{"role": "assistant", "name": "ignored", "tool_call_id": "x"}])
        assert fake_server.last.json()["messages"] == [{"role": "assistant"}]

    @pytest.mark.parametrize("kwargs, exc", [
        ({"timeout": -1}, OverflowError),
        ({"timeout": 1.5}, TypeError),
        ({"api_key": 5}, TypeError),
        ({"base_url": None, "default_model": b"m"}, TypeError),
    ])
    @pytest.mark.parametrize("cls", [WickClient, AsyncWickClient])
    def test_constructor_arguments(self, cls, kwargs, exc):
        with pytest.raises(exc):
            cls(**kwargs)

    @pytest.mark.parametrize("kwargs, text", [
        ({"default_headers": {"a": 1}}, "value for key 'a' must be a string"),
        ({"otel_headers": {"h": None}}, "value for key 'h' must be a string"),
        ({"default_headers": "x"}, "default_headers"),
        ({"default_metadata": {1: "a"}}, ""),
        ({"otel_capture_prompts": 1}, "otel_capture_prompts"),
        ({"otel_endpoint": 1}, "otel_endpoint"),
    ])
    def test_async_constructor_arguments(self, kwargs, text):
        with pytest.raises(TypeError) as e:
            AsyncWickClient(**kwargs)
        assert text in str(e.value)

    def test_properties(self, fake_server):
        for cls in (WickClient, AsyncWickClient):
            c = cls(api_key=KEY, base_url="http://x/v1", default_model="mm")
            assert (c.model, c.base_url) == ("mm", "http://x/v1")
            assert KEY not in repr(c)
            with pytest.raises(AttributeError):
                c.model = "other"


class TestAsync:
    async def test_calls(self, fake_server):
        c = AsyncWickClient(api_key=KEY, base_url=fake_server.base_url)
        r, models, emb, batch = await asyncio.gather(
            c.complete(MESSAGES), c.list_models(), c.embed("a"), c.embed_batch(["a", "b"]))
        assert r["choices"][0]["message"]["content"] == "Hello!"
        assert models["data"][0]["id"] == "fake-model"
        assert len(emb["data"]) == 1 and len(batch["data"]) == 2

    async def test_errors_arrive_as_runtime_error(self, fake_server):
        fake_server.respond(error_reply(429, "later"))
        c = AsyncWickClient(api_key=KEY, base_url=fake_server.base_url)
        with pytest.raises(RuntimeError, match=r"^\[429\] later$"):
            await c.complete(MESSAGES)

    def test_without_running_loop_raises_and_sends_nothing(self, fake_server):
        c = AsyncWickClient(api_key=KEY, base_url=fake_server.base_url)
        with pytest.raises(RuntimeError):
            c.complete(MESSAGES)
        # A later call of the same client reaches the server; the refused one never started.

        async def later_call():
            await c.list_models()

        asyncio.run(later_call())
        assert [r.path for r in fake_server.requests] == ["/v1/models"]

    async def test_client_may_be_dropped_while_a_call_runs(self, fake_server):
        fake_server.respond(json_reply(completion("late"), delay=0.2))
        fut = AsyncWickClient(api_key=KEY, base_url=fake_server.base_url).complete(MESSAGES)
        assert (await fut)["choices"][0]["message"]["content"] == "late"


def test_ctrl_c_interrupts_a_blocking_call(fake_server, client, ctrl_c):
    # The server never answers: only the interrupt can end the call before the client's
    # 60-second limit, which would end it with a time-out error instead.
    fake_server.respond(stall_reply())

    def interrupt_once_sent():
        fake_server.wait_for_requests(1)
        _thread.interrupt_main()

    threading.Thread(target=interrupt_once_sent, daemon=True).start()
    with pytest.raises(KeyboardInterrupt):
        client.complete(MESSAGES)
    assert fake_server.wait_for(lambda: fake_server.disconnects == 1)


def test_blocking_call_lets_other_threads_run(fake_server, client):
    # The reply waits for another Python thread, which must run while the call blocks.
    reply = json_reply(completion("after the other thread"))
    reply.gate = Gate()

    def other_thread():
        fake_server.wait_for_requests(1)
        reply.gate.set()

    fake_server.respond(reply)
    threading.Thread(target=other_thread, daemon=True).start()
    result = client.complete(MESSAGES)
    assert result["choices"][0]["message"]["content"] == "after the other thread"


def test_repeated_calls_leak_no_python_objects(fake_server, client):
    fake_server.respond(error_reply(500, "boom"), path="/models")

    def cycle():
        client.complete(MESSAGES)
        client.embed_batch(["a", "b"])
        with pytest.raises(RuntimeError):
            client.list_models()
        with pytest.raises(KeyError):
            client.complete([{}])

    def blocks():
        fake_server.requests.clear()
        gc.collect()
        return sys.getallocatedblocks()

    for _ in range(20):
        cycle()
    before = blocks()
    for _ in range(200):
        cycle()
    assert blocks() - before < 100


class TestSurface:
    @pytest.mark.parametrize("cls, name, sig", [
        # (complete, complete_stream and complete_with_retry: tests/test_chat_options.py)
        (WickClient, "list_models", "($self)"),
        (AsyncWickClient, "embed", "($self, text, model=None)"),
        (AsyncWickClient, "embed_batch", "($self, texts, model=None)"),
    ])
    def test_text_signatures(self, cls, name, sig):
        assert getattr(cls, name).__text_signature__ == sig

    def test_class_docs(self):
        assert WickClient.__doc__.startswith("Brasswick Client for Python.")
        assert AsyncWickClient.__doc__.startswith("Async Brasswick Client for Python.")
        assert str(inspect.signature(WickClient)) == (
            "(api_key=None, base_url=None, default_model=None, timeout=None)")
        assert "(async)" in AsyncWickClient.complete.__doc__
        assert WickClient.model.__doc__ == "Get the configured model name."
        assert AsyncWickClient.base_url.__doc__ == "Get the base URL."
