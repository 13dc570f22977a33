import asyncio
import gc
import inspect
import json

import pytest

import brasswick
from fake_server import (
    Gate,
    Reply,
    chunk,
    chunked_reply,
    error_reply,
    sse_reply,
    stall_reply,
    stream_lines,
    text_reply,
)

USER = [{"role": "user", "content": "hi"}]


def client(server, **kwargs):
    return brasswick.AsyncWickClient(api_key="k", base_url=server.base_url, **kwargs)


def data(c):
    return "data: " + json.dumps(c)


async def drain(stream):
    """Every outcome of the stream until it is exhausted: chunk dicts and error texts."""
    out = []
    while True:
        try:
            out.append(await stream.__anext__())
        except StopAsyncIteration:
            return out
        except RuntimeError as e:
            out.append(str(e))


def contents(items):
    return [i if isinstance(i, str) else i["choices"][0]["delta"]["content"] for i in items]


class TestSurface:
    def test_docs_and_signature(self):
        assert brasswick.CompletionStream.__doc__ == "Async iterator for streaming completions."
        method = brasswick.AsyncWickClient.complete_stream
        # The request options follow, keyword-only (tests/test_chat_options.py).
        assert str(inspect.signature(method)).startswith(
            "(self, /, messages, model=None, temperature=None, max_tokens=None, *, ")
        assert method.__doc__.startswith(
            "Create a streaming chat completion (async).\n\n"
            "Returns an async iterator that yields completion chunks.")
        assert "async for chunk in await client.complete_stream(" in method.__doc__

    def test_no_constructor(self):
        with pytest.raises(TypeError):
            brasswick.CompletionStream()

    async def test_awaitable_takes_positional_arguments_only(self, fake_server):
        fake_server.respond(sse_reply([data(chunk("a"))]))
        stream = await client(fake_server).complete_stream(USER)
        it = stream.__anext__()
        assert [str(inspect.signature(getattr(it, m))) for m in ("send", "throw", "close")] == [
            "(value, /)", "(typ, val=None, tb=None, /)", "()"]
        for call in (lambda: it.send(value=None), lambda: it.throw(typ=ValueError)):
            with pytest.raises(TypeError, match="keyword"):
                call()
        assert contents(await drain(stream)) == ["a"]


class TestRequest:
    async def test_sends_a_streaming_request_and_yields_chunk_dicts(self, fake_server):
        c = client(fake_server)
        stream = await c.complete_stream(USER, model="m1", temperature=0.5, max_tokens=7)
        assert stream.__aiter__() is stream
        items = [item async for item in stream]
        body = fake_server.last.json()
        assert fake_server.last.path == "/v1/chat/completions"
        assert body["stream"] is True
        assert (body["model"], body["temperature"], body["max_tokens"]) == ("m1", 0.5, 7)
        assert "metadata" not in body
        assert items[0] == {
            "id": "chatcmpl-fake", "object": "chat.completion.chunk", "created": 1700000000,
            "model": "m1",
            "choices": [{"index": 0, "delta": {"role": "assistant", "content": None},
                         "finish_reason": None}]}
        assert contents(items) == [None, "Hello", "!", None]
        assert items[-1]["choices"][0]["finish_reason"] == "stop"

    async def test_default_metadata_is_merged(self, fake_server):
        c = client(fake_server, default_metadata={"team": "x"})
        await drain(await c.complete_stream(USER))
        assert fake_server.last.json()["metadata"] == {"team": "x"}

    @pytest.mark.parametrize("reply, text", [
        (error_reply(429, "slow down"), "[429] slow down"),
        (error_reply(401, "bad key"), "[401] bad key"),
        (error_reply(404, "no such model"), "[404] Model 'no such model' not found"),
        (text_reply("<html>oops</html>", 500, content_type="text/html"), "[500] Unknown error"),
    ])
    async def test_error_status_raises_before_streaming(self, fake_server, reply, text):
        fake_server.respond(reply)
        with pytest.raises(RuntimeError) as e:
            await client(fake_server).complete_stream(USER)
        assert str(e.value) == text

    async def test_connection_refused(self, fake_server):
        c = brasswick.AsyncWickClient(api_key="k", base_url="http://127.0.0.1:9/v1")
        with pytest.raises(RuntimeError, match="^Network error: Failed to connect: "):
            await c.complete_stream(USER)

    async def test_missing_api_key(self, fake_server, monkeypatch, tmp_path):
        for name in ("BRASSWICK_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "ZEL_API_KEY"):
            monkeypatch.delenv(name, raising=False)
        monkeypatch.setenv("HOME", str(tmp_path))
        monkeypatch.chdir(tmp_path)
        c = brasswick.AsyncWickClient(base_url=fake_server.base_url)
        with pytest.raises(RuntimeError, match="^Config error: API key not configured$"):
            await c.complete_stream(USER)
        assert fake_server.requests == []

    @pytest.mark.parametrize("messages, exc", [
        ([{"content": "hi"}], KeyError),
        (({"role": "user"},), TypeError),
        ([{"role": "user", "content": None}], TypeError),
    ])
    async def test_bad_arguments_raise_at_the_call(self, fake_server, messages, exc):
        with pytest.raises(exc):
            client(fake_server).complete_stream(messages)
        assert fake_server.requests == []

    def test_without_a_running_loop(self, fake_server):
        with pytest.raises(RuntimeError, match="no running event loop"):
            client(fake_server).complete_stream(USER)
        assert fake_server.requests == []


class TestEvents:
    @pytest.mark.parametrize("lines, expected", [
        # with and without the space after "data:", CRLF endings
        ([data(chunk("a")), "data:" + json.dumps(chunk("b")), data(chunk("c")) + "\r"],
         ["a", "b", "c"]),
        # comments, other fields and blank lines carry nothing
        ([": keep-alive", "event: message", "id: 7", "retry: 10", "", data(chunk("a"))], ["a"]),
        # [DONE] does not end the stream: the body does
        ([data(chunk("a")), "data: [DONE]", data(chunk("b"))], ["a", "b"]),
        # one event's data split over two data lines is not joined: each is parsed alone
        (['data: {"id": "x",', 'data: "object": "y"}', data(chunk("a"))],
         ["JSON error", "JSON error", "a"]),
    ])
    async def test_lines(self, fake_server, lines, expected):
        fake_server.respond(sse_reply(lines))
        items = await drain(await client(fake_server).complete_stream(USER))
        got = [i.split(":")[0] if isinstance(i, str) else i["choices"][0]["delta"]["content"]
               for i in items]
        assert got == expected

    async def test_last_line_without_line_feed(self, fake_server):
        fake_server.respond(chunked_reply([data(chunk("a")) + "\n", data(chunk("b"))]))
        items = await drain(await client(fake_server).complete_stream(USER))
        assert contents(items) == ["a", "b"]

    async def test_garbage_line_is_an_error_item_and_iteration_continues(self, fake_server):
        fake_server.respond(sse_reply([data(chunk("a")), "data: not json", "data: {}",
                                       data(chunk("b"))]))
        items = await drain(await client(fake_server).complete_stream(USER))
        assert items[0]["choices"][0]["delta"]["content"] == "a"
        assert items[1].startswith("JSON error: ")
        assert items[2] == "JSON error: missing field `id`"
        assert items[3]["choices"][0]["delta"]["content"] == "b"

    async def test_tool_call_delta_has_no_role_or_content(self, fake_server):
        call = {"index": 0, "function": {"arguments": '{"q"'}}
        fake_server.respond(sse_reply([data(chunk(tool_calls=[call]))]))
        [item] = await drain(await client(fake_server).complete_stream(USER))
        # The fragment's missing id, type and name read as empty, as the wire type has them.
        assert item["choices"][0]["delta"] == {
            "role": None, "content": None,
            "tool_calls": [{"index": 0, "id": "", "type": "",
                            "function": {"name": "", "arguments": '{"q"'}}]}

    @pytest.mark.parametrize("text", ["héllo", "日本語", "emoji 😀 ok"])
    async def test_character_split_across_blocks(self, fake_server, text):
        fake_server.respond(sse_reply([data(chunk(text))], split_utf8=True, split_delay=0.05))
        items = await drain(await client(fake_server).complete_stream(USER))
        assert contents(items) == [text]

    async def test_invalid_utf8_drops_that_block_only(self, fake_server):
        good = lambda s: (data(chunk(s)) + "\n").encode()  # noqa: E731
        fake_server.respond(chunked_reply([
            (0, good("a")),
            (0.05, b"data: \xff\xfe broken\n" + good("lost")),
            (0.05, good("b")),
        ]))
        items = await drain(await client(fake_server).complete_stream(USER))
        assert items[0]["choices"][0]["delta"]["content"] == "a"
        assert items[1].startswith("Stream error: Invalid UTF-8: ")
        assert contents(items[2:]) == ["b"]


class TestEndAndFaults:
    async def test_exhausted_again_and_again(self, fake_server):
        stream = await client(fake_server).complete_stream(USER)
        await drain(stream)
        for _ in range(2):
            with pytest.raises(StopAsyncIteration) as e:
                await stream.__anext__()
            assert e.value.args == ("Stream exhausted",)

    async def test_connection_closed_mid_event(self, fake_server):
        fake_server.respond(chunked_reply([data(chunk("a")) + "\n", 'data: {"id": "cut'],
                                          abort=True))
        stream = await client(fake_server).complete_stream(USER)
        items = await drain(stream)
        # the cut-off line is not reported as a second (JSON) error
        assert contents(items[:1]) == ["a"]
        assert len(items) == 2 and items[1].startswith("Network error: ")

    async def test_total_timeout_covers_the_body(self, fake_server):
        fake_server.respond(sse_reply([data(chunk("a")), (30.0, data(chunk("late")))]))
        stream = await client(fake_server, timeout=1).complete_stream(USER)
        items = await drain(stream)
        assert contents(items[:1]) == ["a"]
        assert len(items) == 2 and items[1].startswith("Timeout: ")

    async def test_cancelling_the_open_stops_the_request(self, fake_server):
        fake_server.respond(stall_reply())
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(client(fake_server).complete_stream(USER), 0.2)
        assert await asyncio.to_thread(fake_server.wait_for, lambda: fake_server.disconnects == 1)

    async def test_server_stalls_before_headers(self, fake_server):
        fake_server.respond(stall_reply())
        with pytest.raises(RuntimeError, match="^Timeout: "):
            await client(fake_server, timeout=1).complete_stream(USER)


class TestConcurrency:
    async def test_concurrent_anext_get_items_in_call_order(self, fake_server):
        lines = [(0.02, data(chunk(str(i)))) for i in range(8)]
        fake_server.respond(sse_reply(lines))
        stream = await client(fake_server).complete_stream(USER)
        results = await asyncio.gather(*[stream.__anext__() for _ in range(10)],
                                       return_exceptions=True)
        assert contents(results[:8]) == [str(i) for i in range(8)]
        assert all(isinstance(r, StopAsyncIteration) for r in results[8:])

    async def test_cancelled_wait_loses_nothing(self, fake_server):
        more = Gate()
        fake_server.respond(sse_reply([data(chunk("0")), more, data(chunk("1")),
                                       data(chunk("2"))]))
        stream = await client(fake_server).complete_stream(USER)
        first = await stream.__anext__()
        waiting = asyncio.ensure_future(stream.__anext__())
        await asyncio.sleep(0)  # the task starts waiting for "1", which is held back
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        more.set()
        rest = await drain(stream)
        assert contents([first] + rest) == ["0", "1", "2"]

    async def test_cancel_one_of_several_waiters(self, fake_server):
        more = Gate()
        fake_server.respond(sse_reply([more, data(chunk("0")), data(chunk("1"))]))
        stream = await client(fake_server).complete_stream(USER)
        a = asyncio.ensure_future(stream.__anext__())
        b = asyncio.ensure_future(stream.__anext__())
        await asyncio.sleep(0)  # both tasks start waiting
        a.cancel()
        more.set()
        assert contents([await b]) == ["0"]
        assert a.cancelled()
        assert contents(await drain(stream)) == ["1"]

    @pytest.mark.parametrize("give_up", ["throw", "close", "free"])
    async def test_woken_waiter_that_gives_up_returns_its_item(self, fake_server, give_up):
        # Drive the awaitable by hand: woken (its future done) but never resumed, as happens
        # to a task cancelled in the same loop turn as its wake-up.
        fake_server.respond(sse_reply([(0.1, data(chunk("0"))), data(chunk("1"))]))
        stream = await client(fake_server).complete_stream(USER)
        it = stream.__anext__().__await__()
        future = it.send(None)
        await asyncio.wait([future])
        if give_up == "throw":
            with pytest.raises(asyncio.CancelledError):
                it.throw(asyncio.CancelledError())
        elif give_up == "close":
            it.close()
        del it
        gc.collect()
        assert contents(await drain(stream)) == ["0", "1"]

    async def test_unawaited_anext_takes_nothing(self, fake_server):
        fake_server.respond(sse_reply([data(chunk(str(i))) for i in range(3)]))
        stream = await client(fake_server).complete_stream(USER)
        stream.__anext__()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(stream.__anext__(), 0)
        assert contents(await drain(stream)) == ["0", "1", "2"]

    async def test_dropping_the_stream_closes_the_connection(self, fake_server):
        fake_server.respond(sse_reply([(0.05, data(chunk(str(i)))) for i in range(200)]))
        stream = await client(fake_server).complete_stream(USER)
        await stream.__anext__()
        del stream
        gc.collect()
        assert await asyncio.to_thread(fake_server.wait_for, lambda: fake_server.disconnects == 1)

    async def test_pending_anext_keeps_the_stream_open(self, fake_server):
        more = Gate()
        fake_server.respond(sse_reply([more, data(chunk("a"))]))
        stream = await client(fake_server).complete_stream(USER)
        pending = stream.__anext__()
        del stream
        gc.collect()
        more.set()
        assert contents([await pending]) == ["a"]

    async def test_unread_events_stay_in_the_network(self, fake_server):
        # ~32 MB of events: far more than the client buffers; a reader that stops reading
        # must stop the server's writes too.
        line = (data(chunk("x" * 1000)) + "\n").encode()
        total = 2000
        sent = []

        class Pieces(list):
            def __iter__(self):
                for piece in super().__iter__():
                    sent.append(1)
                    yield piece

        fake_server.respond(Reply(pieces=Pieces([(0, line * 16)] * total),
                                  headers={"Content-Type": "text/event-stream"}))
        stream = await client(fake_server).complete_stream(USER)
        await stream.__anext__()
        # A client that kept reading into memory would take the whole body without ever
        # making the server wait.
        assert await asyncio.to_thread(fake_server.wait_for,
                                       lambda: fake_server.stalled_writes > 0)
        assert len(sent) < total // 2
        rest = 0
        async for _ in stream:
            rest += 1
        assert rest == total * 16 - 1
