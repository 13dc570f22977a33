"""Helpers for the MCP tests: the scriptable servers and the child-process leak check.

``FakeMcpWeb`` is an in-process HTTP server on 127.0.0.1 that speaks both web transports the
way the client expects: an event stream (GET {base}/events) whose events carry the responses
to requests POSTed to {base}/messages, and plain JSON-RPC over POST to {base}/rpc. Attributes
change what it does; ``requests`` records what it received.
"""

from __future__ import annotations

import contextlib
import importlib.util
import json
import os
import queue
import socket
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
STDIO_SERVER = os.path.join(HERE, "mcp_stdio_server.py")

INIT_RESULT = {
    "protocolVersion": "2024-11-05",
    "capabilities": {"tools": {}},
    "serverInfo": {"name": "fake-web", "version": "1"},
}
TOOLS = [{"name": "search", "description": "Search.", "inputSchema": {"type": "object"}},
         {"name": "fetch", "inputSchema": {}}]


def stdio_config(mode="normal", *extra, name="srv"):
    import brasswick

    return brasswick.McpServerConfig.stdio(name, sys.executable).with_args(
        [STDIO_SERVER, mode, *extra])


# ---- child processes ----------------------------------------------------------------------


def child_processes():
    """(pid, state) of every direct child of this process, zombies included."""
    me = os.getpid()
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == me:
            out.append((int(entry), fields[0]))
    return out


def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


@pytest.fixture
def no_leaked_children():
    """Fails the test if it leaves a child process (running or zombie) behind."""
    before = {pid for pid, _ in child_processes()}
    yield
    import gc

    gc.collect()
    ok = wait_until(lambda: not [p for p, _ in child_processes() if p not in before])
    assert ok, f"child processes left behind: {child_processes()}"


# ---- the web server -----------------------------------------------------------------------


class FakeMcpWeb(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), _Handler)
        self.requests = []  # (method, path, lower-case headers, body)
        self.lock = threading.Lock()
        self.streams = []  # queues of open event streams
        # event stream
        self.events_status = 200
        self.stream_paths = ("/base/events",)
        self.endpoint = None  # data of an "endpoint" event sent first
        self.crlf = False
        self.split_events = False  # each event in two writes
        self.pair_events = False  # a stray response and the real one in one event
        self.close_stream_after = None  # close the stream after this many events
        self.hold = set()  # methods whose responses are never sent
        # messages
        self.post_status = 202
        self.notification_status = 202
        # plain HTTP
        self.rpc_status = 200
        self.rpc_body = None  # raw body instead of the response
        self.rpc_id_offset = 0
        self.rpc_as_events = False
        self.session_id = None  # returned on initialize; required afterwards when set
        self.list_error = None
        self._thread = threading.Thread(target=self.serve_forever, daemon=True)

    @property
    def base(self):
        return f"http://127.0.0.1:{self.server_address[1]}"

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        with self.lock:
            for q in self.streams:
                q.put(None)
        self.shutdown()
        self.server_close()

    def close_streams(self):
        with self.lock:
            for q in self.streams:
                q.put(None)

    def bodies(self, path=None):
        return [json.loads(b) for m, p, h, b in self.requests if m == "POST" and (path is None or p.startswith(path))]

    def answer(self, req):
        """The JSON-RPC response to a request, or None."""
        if "id" not in req:
            return None
        method = req.get("method")
        if method == "initialize":
            return {"jsonrpc": "2.0", "id": req["id"], "result": INIT_RESULT}
        if method == "tools/list":
            if self.list_error:
                return {"jsonrpc": "2.0", "id": req["id"], "error": self.list_error}
            return {"jsonrpc": "2.0", "id": req["id"], "result": {"tools": TOOLS}}
        if method == "tools/call":
            args = req["params"].get("arguments", {})
            return {"jsonrpc": "2.0", "id": req["id"],
                    "result": {"content": [{"type": "text", "text": json.dumps(args)}]}}
        return {"jsonrpc": "2.0", "id": req["id"], "error": {"code": -32601, "message": "Method not found"}}

    def publish(self, text):
        with self.lock:
            for q in self.streams:
                q.put(text)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def _record(self, body=b""):
        srv = self.server
        with srv.lock:
            srv.requests.append((self.command, self.path, {k.lower(): v for k, v in self.headers.items()},
                                 body.decode()))

    def _reply(self, status, body=b"", ctype="application/json", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass  # the client gave up (a time-out test)

    def do_GET(self):
        srv = self.server
        self._record()
        if self.path not in srv.stream_paths or srv.events_status != 200:
            self._reply(404 if self.path not in srv.stream_paths else srv.events_status, b"nope", "text/plain")
            return
        q = queue.Queue()
        with srv.lock:
            srv.streams.append(q)
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.end_headers()
        nl = "\r\n" if srv.crlf else "\n"
        sent = 0
        try:
            if srv.endpoint is not None:
                self.wfile.write(f"event: endpoint{nl}data: {srv.endpoint}{nl}{nl}".encode())
                self.wfile.flush()
            while True:
                item = q.get()
                if item is None:
                    break
                lines = [f"data: {item}"]
                if srv.pair_events:
                    stray = json.dumps({"jsonrpc": "2.0", "id": 424242, "result": {}})
                    lines = [f"data: {stray}", f"data: {item}"]
                event = (nl.join(["event: message", *lines]) + nl + nl).encode()
                if srv.split_events:
                    half = len(event) // 2
                    self.wfile.write(event[:half])
                    self.wfile.flush()
                    time.sleep(0.05)
                    self.wfile.write(event[half:])
                else:
                    self.wfile.write(event)
                self.wfile.flush()
                sent += 1
                if srv.close_stream_after is not None and sent >= srv.close_stream_after:
                    break
        except OSError:
            pass
        finally:
            with srv.lock:
                srv.streams.remove(q)

    def do_POST(self):
        srv = self.server
        length = int(self.headers.get("Content-Length", 0))
        body = self.rfile.read(length)
        self._record(body)
        req = json.loads(body)
        if self.path.startswith("/rpc"):
            self._rpc(req)
            return
        if "id" not in req:
            self._reply(srv.notification_status)
            return
        if srv.post_status != 202:
            self._reply(srv.post_status, b"")
            return
        self._reply(202)
        response = srv.answer(req)
        if response is not None and req.get("method") not in srv.hold:
            srv.publish(json.dumps(response))

    def _rpc(self, req):
        srv = self.server
        if "id" not in req:
            self._reply(srv.notification_status)
            return
        headers = []
        if srv.session_id:
            if req.get("method") == "initialize":
                headers.append(("Mcp-Session-Id", srv.session_id))
            elif self.headers.get("Mcp-Session-Id") != srv.session_id:
                self._reply(400, b'{"error": "missing session"}')
                return
        if srv.rpc_status != 200:
            self._reply(srv.rpc_status, b"{}")
            return
        if srv.rpc_body is not None:
            self._reply(200, srv.rpc_body.encode(), headers=headers)
            return
        if req.get("method") in srv.hold:
            time.sleep(5)
        response = srv.answer(req)
        response["id"] = response["id"] + srv.rpc_id_offset
        text = json.dumps(response)
        if srv.rpc_as_events:
            note = json.dumps({"jsonrpc": "2.0", "method": "notifications/message", "params": {}})
            body = f"event: message\ndata: {note}\n\nevent: message\ndata: {text}\n\n".encode()
            self._reply(200, body, "text/event-stream", headers)
        else:
            self._reply(200, text.encode(), headers=headers)


def peer_python():
    """A Python with the `mcp` package: this interpreter when it has it, else the one named by
    BRASSWICK_MCP_PYTHON, else None."""
    if importlib.util.find_spec("mcp") is not None:
        return sys.executable
    return os.environ.get("BRASSWICK_MCP_PYTHON")


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


@contextlib.contextmanager
def peer_web_servers(python, script):
    """Runs `script` as an `mcp` SDK server over SSE and over streamable HTTP, each on a free
    port; yields {"sse": url, "http": url} and kills both on exit."""
    procs, urls = [], {}
    try:
        for kind, path in (("sse", "/sse"), ("http", "/mcp")):
            port = _free_port()
            procs.append(subprocess.Popen([python, script, kind, str(port)],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            urls[kind] = (port, f"http://127.0.0.1:{port}{path}")
        for kind, (port, _) in urls.items():
            assert wait_until(lambda: _listening(port), timeout=60), f"{kind} peer did not start"
        yield {kind: url for kind, (_, url) in urls.items()}
    finally:
        for p in procs:
            p.kill()
            p.wait()
