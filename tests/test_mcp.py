import asyncio
import gc
import inspect
import json
import logging
import os

import pytest

import brasswick
from child import run_python
from brasswick import (McpConfig, McpServerConfig, McpServerState, McpStdioServer, TransportType)
from mcp_support import child_processes, no_leaked_children, stdio_config, wait_until  # noqa: F401

pytestmark = pytest.mark.usefixtures("no_leaked_children")

INIT_LINE = ('{"jsonrpc":"2.0","id":%d,"method":"initialize","params":{"protocolVersion":"2024-11-05",'
             '"capabilities":{},"clientInfo":{"name":"brasswick","version":"0.2.5"}}}')
INITIALIZED_LINE = '{"jsonrpc":"2.0","method":"notifications/initialized"}'


class TestConfig:
    @pytest.mark.parametrize("make, text", [(TransportType.stdio, "stdio"), (TransportType.sse, "sse"),
                                            (TransportType.http, "http")])
    def test_transport_type(self, make, text):
        assert str(make()) == text
        assert repr(make()) == f"TransportType({text})"

    @pytest.mark.parametrize("cls", [TransportType, McpServerConfig, McpServerState])
    def test_no_constructor(self, cls):
        with pytest.raises(TypeError):
            cls()

    @pytest.mark.parametrize("make, transport", [(McpServerConfig.stdio, "stdio"), (McpServerConfig.sse, "sse"),
                                                 (McpServerConfig.http, "http")])
    def test_constructors(self, make, transport):
        c = make("svc", "x")
        assert c.name == "svc"
        assert str(c.transport) == transport
        assert repr(c) == f"McpServerConfig(name='svc', transport={transport})"

    def test_builders_return_new_objects(self):
        base = McpServerConfig.stdio("a", "cmd")
        built = (base.with_args(["1", "2"]).with_arg("3").with_env_var("K", "V")
                 .with_bearer_token("secret").with_timeout_secs(5))
        assert built is not base and repr(built) == repr(base)
        assert "secret" not in repr(built)

    @pytest.mark.parametrize("bad", ["abc", 5, ["a", 1]])
    def test_with_args_refuses_non_sequences_of_str(self, bad):
        with pytest.raises(TypeError):
            McpServerConfig.stdio("a", "cmd").with_args(bad)

    @pytest.mark.parametrize("build, what", [
        (lambda c: McpServerConfig.stdio("a", "python3\x00-c"), "command"),
        (lambda c: c.with_arg("before\x00after"), "arg"),
        (lambda c: c.with_args(["ok", "before\x00after"]), r"args\[1\]"),
        (lambda c: c.with_env_var("NAME\x00X", "v"), "key"),
        (lambda c: c.with_env_var("NAME", "v\x00w"), "value"),
    ])
    def test_nul_reaching_the_child_is_refused(self, build, what):
        # Passed on, the text would be cut at the NUL: another command or argument would run.
        with pytest.raises(ValueError, match=f"^{what} must not contain a NUL character$"):
            build(McpServerConfig.stdio("a", "cmd"))

    def test_with_args_takes_a_tuple(self):
        McpServerConfig.stdio("a", "cmd").with_args(("x", "y"))

    @pytest.mark.parametrize("secs", [-1, 2**64])
    def test_timeout_must_fit_u64(self, secs):
        with pytest.raises((OverflowError, ValueError)):
            McpServerConfig.stdio("a", "cmd").with_timeout_secs(secs)

    def test_mcp_config(self):
        empty = McpConfig()
        assert repr(empty) == "McpConfig(servers=[])"
        a = McpServerConfig.stdio("a", "one")
        cfg = empty.with_server(a).with_server(McpServerConfig.http("b", "u")).with_server(
            McpServerConfig.stdio("a", "two"))
        assert empty.server_names() == []
        assert cfg.server_names() == ["a", "b", "a"]
        assert repr(cfg) == 'McpConfig(servers=["a", "b", "a"])'
        assert str(cfg.get_server("a").transport) == "stdio"
        assert cfg.get_server("b").name == "b"
        assert cfg.get_server("zzz") is None
        with pytest.raises(TypeError):
            empty.with_server("a")

    def test_signatures(self):
        assert str(inspect.signature(McpConfig)) == "()"
        assert str(inspect.signature(McpStdioServer)) == "(config)"
        assert str(inspect.signature(McpStdioServer.call_tool)) == "(self, /, name, arguments=None)"
        assert McpServerConfig.with_timeout_secs.__doc__ == "Set timeout in seconds."
        assert McpStdioServer.__doc__ == "MCP stdio server connection."
        assert McpStdioServer.state.__doc__ == "Get the connection state."


class TestStdioState:
    def test_fresh_connection(self):
        server = McpStdioServer(McpServerConfig.stdio("fresh", "cmd"))
        assert server.name == "fresh"
        assert server.state.is_disconnected
        assert not (server.state.is_connected or server.state.is_connecting or server.state.is_failed)
        assert str(server.state) == "disconnected"
        assert repr(server.state) == "McpServerState(disconnected)"
        assert repr(server) == "McpStdioServer(name='fresh', state=disconnected)"

    def test_constructor_takes_a_config(self):
        with pytest.raises(TypeError):
            McpStdioServer("cmd")

    async def test_disconnect_before_connect(self):
        server = McpStdioServer(McpServerConfig.stdio("s", "cmd"))
        assert await server.disconnect() is None
        assert server.state.is_disconnected

    @pytest.mark.parametrize("call", [lambda s: s.list_tools(), lambda s: s.list_tool_definitions(),
                                      lambda s: s.call_tool("echo")])
    async def test_requests_need_a_connection(self, call):
        server = McpStdioServer(stdio_config())
        with pytest.raises(RuntimeError, match="^Server disconnected$"):
            await call(server)

    def test_awaitables_need_a_running_loop(self):
        with pytest.raises(RuntimeError):
            McpStdioServer(stdio_config()).connect()

    async def test_missing_command(self):
        cfg = McpServerConfig.http("h", "http://127.0.0.1:1/")  # no command
        server = McpStdioServer(cfg)
        with pytest.raises(RuntimeError, match="^Connection failed: No command specified$"):
            await server.connect()
        assert server.state.is_connecting

    async def test_spawn_failure(self):
        server = McpStdioServer(McpServerConfig.stdio("s", "/nonexistent/brasswick-mcp"))
        with pytest.raises(RuntimeError, match="^Connection failed: Failed to spawn process: No such file"):
            await server.connect()
        assert server.state.is_failed


class TestStdioProtocol:
    async def test_connect_list_call_disconnect(self):
        server = McpStdioServer(stdio_config())
        assert await server.connect() is None
        assert server.state.is_connected
        assert repr(server) == "McpStdioServer(name='srv', state=connected)"
        await server.connect()  # already connected: nothing happens
        assert await server.list_tools() == ["echo", "add", "nothing"]
        defs = await server.list_tool_definitions()
        assert defs == [
            {"name": "echo", "description": "Echo the text back.",
             "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}},
            {"name": "add", "description": None, "inputSchema": {"type": "object"}},
            {"name": "nothing", "description": "Takes nothing.", "inputSchema": None},
        ]
        assert await server.call_tool("echo", {"text": "hé"}) == {
            "content": [{"type": "text", "text": "hé"}], "isError": False}
        assert await server.call_tool("add", {"a": 2, "b": 3}) == {
            "content": [{"type": "text", "text": "5"}], "isError": False, "structuredContent": {"result": 5}}
        assert (await server.call_tool("other"))["isError"] is True
        await server.disconnect()
        assert server.state.is_disconnected
        with pytest.raises(RuntimeError, match="^Server disconnected$"):
            await server.list_tools()

    async def test_call_tool_arguments_must_be_a_dict(self):
        server = McpStdioServer(stdio_config())
        with pytest.raises(TypeError):
            server.call_tool("echo", [1, 2])

    async def test_wire_format_and_ids(self, tmp_path):
        record = tmp_path / "received.jsonl"
        server = McpStdioServer(stdio_config("normal", str(record)))
        await server.connect()
        await server.list_tools()
        await server.disconnect()
        await server.connect()  # numbering goes on across connections
        await server.call_tool("echo", {"text": "x"})
        await server.disconnect()
        lines = record.read_text().splitlines()
        assert lines == [
            INIT_LINE % 1, INITIALIZED_LINE, '{"jsonrpc":"2.0","id":2,"method":"tools/list"}',
            INIT_LINE % 3, INITIALIZED_LINE,
            '{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"arguments":{"text":"x"},"name":"echo"}}',
        ]

    @pytest.mark.parametrize("mode", ["noise", "string_ids", "talk", "unterminated"])
    async def test_tolerated_server_output(self, mode):
        server = McpStdioServer(stdio_config(mode))
        await server.connect()
        assert await server.list_tools() == ["echo", "add", "nothing"]
        await server.disconnect()

    @pytest.mark.parametrize("mode, call, message", [
        ("list_error", "list_tools", r"^Server error \[-32601\]: Method not found$"),
        ("list_null", "list_tools", r"^JSON error: "),
        ("list_null", "list_tool_definitions", r"^JSON error: "),
        ("die_on_list", "list_tools", r"^Server disconnected$"),
    ])
    async def test_request_failures(self, mode, call, message):
        server = McpStdioServer(stdio_config(mode))
        await server.connect()
        with pytest.raises(RuntimeError, match=message):
            await getattr(server, call)()
        # the connection object stays usable
        await server.disconnect()
        assert server.state.is_disconnected

    async def test_dead_server_fails_later_requests_at_once(self):
        server = McpStdioServer(stdio_config("die_on_list"))
        await server.connect()
        with pytest.raises(RuntimeError, match="^Server disconnected$"):
            await server.list_tools()
        with pytest.raises(RuntimeError, match="^Server disconnected$"):
            await server.call_tool("echo")
        assert server.state.is_connected  # a child exiting on its own changes no state
        await server.disconnect()

    async def test_bad_initialize_result(self):
        server = McpStdioServer(stdio_config("bad_init"))
        with pytest.raises(RuntimeError, match="^JSON error: .*serverInfo"):
            await server.connect()
        assert server.state.is_connecting
        await server.disconnect()

    @pytest.mark.parametrize("mode", ["silent", "mismatch"])
    async def test_time_outs(self, mode):
        server = McpStdioServer(stdio_config(mode).with_timeout_secs(1))
        if mode == "silent":
            with pytest.raises(RuntimeError, match="^Request timed out$"):
                await server.connect()
            assert server.state.is_connecting
        else:
            await server.connect()
            with pytest.raises(RuntimeError, match="^Request timed out$"):
                await server.list_tools()
        await server.disconnect()

    async def test_stderr_flood_never_blocks(self):
        server = McpStdioServer(stdio_config("stderr_flood"))
        await server.connect()
        assert await server.list_tools() == ["echo", "add", "nothing"]
        await server.disconnect()

    async def test_stderr_goes_to_logging(self, caplog):
        caplog.set_level(logging.DEBUG, logger="brasswick")
        server = McpStdioServer(stdio_config("talk", name="chatty"))
        await server.connect()
        assert wait_until(lambda: any("ready to serve" in r.getMessage() for r in caplog.records))
        records = [r for r in caplog.records if "chatty" in r.getMessage()]
        assert all(r.name == "brasswick" and r.levelno == logging.DEBUG for r in records)
        assert [r.getMessage() for r in records][:2] == [
            "MCP server 'chatty' stderr: starting up", "MCP server 'chatty' stderr: ready to serve"]
        await server.disconnect()


class TestStdioChildLifetime:
    @staticmethod
    def children():
        return {pid for pid, _ in child_processes()}

    async def test_disconnect_kills_and_reaps(self):
        before = self.children()
        server = McpStdioServer(stdio_config())
        await server.connect()
        assert len(self.children() - before) == 1
        await server.disconnect()
        assert self.children() == before  # reaped: no zombie either

    async def test_reconnect_replaces_kept_child(self):
        before = self.children()
        server = McpStdioServer(stdio_config("bad_init"))
        for _ in range(3):
            with pytest.raises(RuntimeError):
                await server.connect()
            assert len(self.children() - before) == 1
        await server.disconnect()
        assert self.children() == before

    async def test_freeing_the_connection_kills_the_child(self):
        before = self.children()
        server = McpStdioServer(stdio_config())
        await server.connect()
        del server
        gc.collect()
        assert self.children() == before

    def test_interpreter_exit_kills_the_child(self, tmp_path):
        pidfile = tmp_path / "pid"
        script = (
            "import asyncio, sys\n"
            f"sys.path.insert(0, {os.path.dirname(__file__)!r})\n"
            "from mcp_support import stdio_config\n"
            "import brasswick\n"
            "KEEP = []\n"
            "async def main():\n"
            f"    s = brasswick.McpStdioServer(stdio_config().with_env_var('MCP_TEST_PIDFILE', {str(pidfile)!r}))\n"
            "    await s.connect()\n"
            "    KEEP.append(s)\n"
            "    KEEP.append(KEEP)\n"  # a cycle: never freed before the interpreter ends
            "asyncio.run(main())\n")
        proc = run_python(code=script, timeout=60)
        assert proc.returncode == 0, proc.stderr
        pid = int(pidfile.read_text())
        assert not _is_test_server(pid)

    def test_forked_process_leaves_the_child_alone(self):
        script = (
            "import asyncio, os, sys\n"
            f"sys.path.insert(0, {os.path.dirname(__file__)!r})\n"
            "from mcp_support import stdio_config\n"
            "import brasswick\n"
            "async def main():\n"
            "    s = brasswick.McpStdioServer(stdio_config())\n"
            "    await s.connect()\n"
            "    pid = os.fork()\n"
            "    if pid == 0:\n"
            "        sys.exit(0)\n"  # the copy ends through the interpreter's normal exit
            "    os.waitpid(pid, 0)\n"
            "    print(await s.list_tools())\n"
            "    await s.disconnect()\n"
            "asyncio.run(main())\n")
        proc = run_python(code=script, timeout=60)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.strip() == "['echo', 'add', 'nothing']"

    async def test_concurrent_operations_are_serialised(self):
        server = McpStdioServer(stdio_config())
        await server.connect()
        results = await asyncio.gather(*(server.list_tools() for _ in range(10)),
                                       *(server.call_tool("echo", {"text": str(i)}) for i in range(10)))
        assert results[:10] == [["echo", "add", "nothing"]] * 10
        assert [json.loads(json.dumps(r))["content"][0]["text"] for r in results[10:]] == [str(i) for i in range(10)]
        await server.disconnect()

    async def test_cancelled_request_leaves_connection_usable(self):
        server = McpStdioServer(stdio_config())
        await server.connect()
        task = asyncio.ensure_future(server.list_tools())
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert await server.list_tools() == ["echo", "add", "nothing"]
        await server.disconnect()

    async def test_state_waits_for_running_operation(self, tmp_path):
        gate = tmp_path / "gate"
        before = {pid for pid, _ in child_processes()}
        server = McpStdioServer(stdio_config("gated").with_env_var("MCP_TEST_GATE", str(gate)))
        connecting = asyncio.ensure_future(server.connect())
        # the child exists only once the connect holds the connection's lock
        assert await asyncio.to_thread(wait_until, lambda: {p for p, _ in child_processes()} - before)
        reader = asyncio.ensure_future(asyncio.to_thread(lambda: (str(server.state), repr(server))))
        gate.write_text("open")
        await connecting
        assert await reader == ("connected", "McpStdioServer(name='srv', state=connected)")
        await server.disconnect()


def _is_test_server(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return b"mcp_stdio_server.py" in f.read()
    except OSError:
        return False
