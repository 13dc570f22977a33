"""The SSE and HTTP transports against a scriptable in-process server."""

import asyncio
import json

import pytest

from brasswick import McpHttpServer, McpServerConfig, McpSseServer
from mcp_support import FakeMcpWeb, wait_until

INIT = ('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",'
        '"capabilities":{},"clientInfo":{"name":"brasswick","version":"0.2.5"}}}')
NOTE = '{"jsonrpc":"2.0","method":"notifications/initialized"}'


@pytest.fixture
def web():
    with FakeMcpWeb() as server:
        yield server


def sse(web, suffix="/base", timeout=5, token=None):
    cfg = McpServerConfig.sse("events", web.base + suffix).with_timeout_secs(timeout)
    if token:
        cfg = cfg.with_bearer_token(token)
    return McpSseServer(cfg)


def http(web, path="/rpc", timeout=5, token=None):
    cfg = McpServerConfig.http("plain", web.base + path).with_timeout_secs(timeout)
    if token:
        cfg = cfg.with_bearer_token(token)
    return McpHttpServer(cfg)


class TestSurface:
    @pytest.mark.parametrize("cls, name", [(McpSseServer, "McpSseServer"), (McpHttpServer, "McpHttpServer")])
    async def test_fresh(self, cls, name):
        server = cls(McpServerConfig.sse("n", "http://127.0.0.1:9/"))
        assert repr(server) == f"{name}(name='n', state=disconnected)"
        assert await server.disconnect() is None
        assert server.state.is_disconnected
        with pytest.raises(RuntimeError, match="^Server disconnected$"):
            await server.list_tools()

    @pytest.mark.parametrize("cls", [McpSseServer, McpHttpServer])
    async def test_missing_url(self, cls):
        server = cls(McpServerConfig.stdio("n", "cmd"))
        with pytest.raises(RuntimeError, match="^Connection failed: No URL specified$"):
            await server.connect()
        assert server.state.is_connecting

    @pytest.mark.parametrize("cls", [McpSseServer, McpHttpServer])
    async def test_unreachable_server(self, cls):
        server = cls(McpServerConfig.sse("n", "http://127.0.0.1:9/x").with_timeout_secs(5))
        with pytest.raises(RuntimeError, match="^Connection failed: "):
            await server.connect()
        assert server.state.is_failed


class TestSse:
    async def test_session(self, web):
        web.split_events = True  # every event arrives in two pieces
        server = sse(web, "/base//", token="tok")
        await server.connect()
        assert server.state.is_connected
        assert await server.list_tools() == ["search", "fetch"]
        assert await server.list_tool_definitions() == [
            {"name": "search", "description": "Search.", "inputSchema": {"type": "object"}},
            {"name": "fetch", "description": None, "inputSchema": {}}]
        assert (await server.call_tool("search", {"q": 1}))["content"] == [{"type": "text", "text": '{"q": 1}'}]
        await server.disconnect()
        assert server.state.is_disconnected
        get = [r for r in web.requests if r[0] == "GET"]
        posts = [r for r in web.requests if r[0] == "POST"]
        assert [r[1] for r in get] == ["/base/events"]
        assert get[0][2]["accept"] == "text/event-stream"
        assert {r[1] for r in posts} == {"/base/messages"}
        assert all(r[2]["authorization"] == "Bearer tok" for r in web.requests)
        assert all(r[2]["content-type"] == "application/json" for r in posts)
        assert posts[0][3] == INIT and posts[1][3] == NOTE
        assert [json.loads(p[3]).get("id") for p in posts] == [1, None, 2, 3, 4]

    @pytest.mark.parametrize("knob", ["crlf", "pair_events"])
    async def test_event_framing(self, web, knob):
        setattr(web, knob, True)
        server = sse(web)
        await server.connect()
        assert await server.list_tools() == ["search", "fetch"]
        await server.disconnect()

    async def test_outlives_the_request_time_out(self, web):
        server = sse(web, timeout=1)
        await server.connect()
        await asyncio.sleep(1.5)
        assert await server.list_tools() == ["search", "fetch"]
        await server.disconnect()

    async def test_stream_closed_fails_waiting_requests_at_once(self, web):
        server = sse(web, timeout=30)
        await server.connect()
        web.hold.add("tools/list")
        pending = asyncio.ensure_future(server.list_tools())
        assert await asyncio.to_thread(wait_until, lambda: len(web.bodies("/base/messages")) == 3)
        web.close_streams()
        with pytest.raises(RuntimeError, match="^Server disconnected$"):
            await asyncio.wait_for(pending, 10)
        with pytest.raises(RuntimeError, match="^Server disconnected$"):
            await server.list_tools()
        await server.disconnect()
        await server.connect()  # a new stream
        web.hold.clear()
        assert await server.list_tools() == ["search", "fetch"]
        await server.disconnect()

    async def test_no_event_stream_times_out(self, web):
        web.events_status = 500
        server = sse(web, timeout=1)
        with pytest.raises(RuntimeError, match="^Request timed out$"):
            await server.connect()
        assert server.state.is_failed

    async def test_unanswered_request_times_out(self, web):
        web.hold.add("tools/list")
        server = sse(web, timeout=1)
        await server.connect()
        with pytest.raises(RuntimeError, match="^Request timed out$"):
            await server.list_tools()
        await server.disconnect()

    @pytest.mark.parametrize("status, text", [(404, "404 Not Found"), (500, "500 Internal Server Error")])
    async def test_post_status_fails(self, web, status, text):
        web.post_status = status
        server = sse(web)
        with pytest.raises(RuntimeError, match=f"^Connection failed: HTTP error: {text}$"):
            await server.connect()
        assert server.state.is_failed

    async def test_refused_notification_still_connects(self, web):
        web.notification_status = 500
        server = sse(web)
        await server.connect()
        assert server.state.is_connected
        await server.disconnect()

    async def test_server_error(self, web):
        web.list_error = {"code": -32000, "message": "boom"}
        server = sse(web)
        await server.connect()
        with pytest.raises(RuntimeError, match=r"^Server error \[-32000\]: boom$"):
            await server.list_tools()
        await server.disconnect()

    @pytest.mark.parametrize("endpoint, posted", [
        ("/other/inbox?session=7", "/other/inbox?session=7"),
        ("inbox", "/inbox"),
        ("{base}/abs", "/abs"),
        ("http://example.invalid/steal", "/base/messages"),  # another origin: ignored
    ])
    async def test_announced_endpoint(self, web, endpoint, posted):
        web.stream_paths = ("/base",)  # events address answers 404: the url is the stream
        web.endpoint = endpoint.format(base=web.base)
        server = sse(web)
        await server.connect()
        assert await server.list_tools() == ["search", "fetch"]
        await server.disconnect()
        gets = [r[1] for r in web.requests if r[0] == "GET"]
        assert gets == ["/base/events", "/base"]
        assert {r[1] for r in web.requests if r[0] == "POST"} == {posted}


class TestHttp:
    async def test_session(self, web):
        server = http(web, path="/rpc/x/", token="tok")
        await server.connect()
        assert await server.list_tools() == ["search", "fetch"]
        assert (await server.call_tool("fetch"))["content"] == [{"type": "text", "text": "{}"}]
        await server.disconnect()
        assert server.state.is_disconnected
        assert {r[1] for r in web.requests} == {"/rpc/x/"}  # posted to exactly as configured
        headers = web.requests[0][2]
        assert headers["authorization"] == "Bearer tok"
        assert headers["content-type"] == "application/json"
        assert headers["accept"] == "application/json, text/event-stream"
        assert [r[3] for r in web.requests[:2]] == [INIT, NOTE]

    async def test_response_id_is_not_compared(self, web):
        web.rpc_id_offset = 7
        server = http(web)
        await server.connect()
        assert await server.list_tools() == ["search", "fetch"]

    async def test_event_stream_body_and_session_id(self, web):
        web.rpc_as_events = True
        web.session_id = "sess-1"
        server = http(web)
        await server.connect()
        assert await server.list_tools() == ["search", "fetch"]
        assert [r[2].get("mcp-session-id") for r in web.requests] == [None, "sess-1", "sess-1"]
        await server.disconnect()
        await server.connect()  # a new session starts without the old id
        assert web.requests[3][2].get("mcp-session-id") is None

    @pytest.mark.parametrize("knob, value, message", [
        ("rpc_status", 401, "^Connection failed: HTTP error: 401 Unauthorized$"),
        ("rpc_body", "not json", "^Connection failed: "),
        ("rpc_body", '{"jsonrpc": "2.0", "result": {}}', "^Connection failed: "),
        ("rpc_body", '{"jsonrpc": "2.0", "id": 1, "error": {"code": 5, "message": "no"}}',
         r"^Server error \[5\]: no$"),
        ("rpc_body", '{"jsonrpc": "2.0", "id": 1, "result": {"capabilities": {}}}', "^JSON error: "),
    ])
    async def test_connect_failures(self, web, knob, value, message):
        setattr(web, knob, value)
        server = http(web)
        with pytest.raises(RuntimeError, match=message):
            await server.connect()
        assert server.state.is_failed

    async def test_time_out(self, web):
        web.hold.add("tools/list")
        server = http(web, timeout=1)
        await server.connect()
        with pytest.raises(RuntimeError, match="^Connection failed: "):
            await server.list_tools()


@pytest.mark.parametrize("connect", [sse, http])
async def test_a_cancelled_call_is_cancelled_at_the_server(web, connect):
    web.hold.add("tools/call")
    server = connect(web)
    await server.connect()

    def sent(method):
        return [b for b in web.bodies() if b.get("method") == method]

    call = asyncio.ensure_future(server.call_tool("search", {"q": 1}))
    assert await asyncio.to_thread(wait_until, lambda: sent("tools/call"))
    call.cancel()
    with pytest.raises(asyncio.CancelledError):
        await call
    assert await asyncio.to_thread(wait_until, lambda: sent("notifications/cancelled"))
    (held,) = sent("tools/call")
    assert [n["params"] for n in sent("notifications/cancelled")] == [
        {"requestId": held["id"], "reason": "Cancelled by the client"}]
    await server.disconnect()
