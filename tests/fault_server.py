"""A model server that misbehaves on purpose, for soak and leak tests.

Each request is answered either normally or with one fault. The client may choose the fault
by naming it in the last message's content ("fault:<name>"), which lets it know which
outcome to expect; a request that names none gets a fault drawn at random (seeded), with
``fault_rate`` the chance of any fault at all.

    with FaultServer(seed=1) as server:
        client = AsyncWickClient(api_key="k", base_url=server.base_url, timeout=2)
        content = fault_content("stall")             # the reply never comes
        expected = EXPECTED["stall"]                  # "Timeout: "

Faults of a plain request: ``drop`` (connection closed without an answer), ``stall`` (no
answer until the client gives up), ``status_500``, ``truncated`` (body cut short),
``not_json`` (a 200 whose body is not JSON) and ``garbage`` (bytes that are not HTTP).
Faults of a stream add ``bad_utf8`` (an event line with invalid UTF-8), ``broken_framing``
(a chunk of the body with an invalid size line), ``cut`` (the connection closes mid-body),
``stall_mid`` (the body stops partway) and ``bad_json`` (an event that is not a chunk).

Run as a script it serves in its own process (so its memory and threads stay apart from the
client's) and prints its port on the first line of standard output; it stops when standard
input closes:

    python tests/fault_server.py --seed 3
"""

from __future__ import annotations

import asyncio
import collections
import contextlib
import json
import os
import random
import socket
import subprocess
import sys
import threading
from dataclasses import dataclass

from fake_server import (
    FakeServer,
    Recorded,
    Reply,
    completion_reply,
    error_reply,
    chunked_reply,
    sse_reply,
    stall_reply,
    stream_lines,
    text_reply,
    truncated_reply,
)

PLAIN_FAULTS = ("drop", "stall", "status_500", "truncated", "not_json", "garbage")
STREAM_FAULTS = ("drop", "stall", "status_500", "garbage", "bad_utf8", "broken_framing",
                 "cut", "stall_mid", "bad_json")

# How each outcome starts: "ok" is a result; the others are the RuntimeError's text.
EXPECTED = {
    "ok": None,
    "drop": "Network error: ",
    "stall": "Timeout: ",
    "stall_mid": "Timeout: ",
    "status_500": "[500] ",
    "truncated": "Network error: ",
    "not_json": "Network error: ",
    "garbage": "Network error: ",
    "bad_utf8": "Stream error: Invalid UTF-8: ",
    "broken_framing": "Network error: ",
    "cut": "Network error: ",
    "bad_json": "JSON error: ",
}

# Faults a stream reports while it is iterated rather than when it is opened.
MID_STREAM = {"bad_utf8", "broken_framing", "cut", "stall_mid", "bad_json"}

_PREFIX = "fault:"


def fault_content(fault: str) -> str:
    """Message content that makes the server answer with ``fault`` ("ok" for none)."""
    return _PREFIX + fault


@dataclass
class RawReply(Reply):
    """Bytes written as they are; then, with ``hold``, nothing more until the client goes
    away; then the connection closes."""

    raw: bytes = b""
    hold: bool = False


def _requested_fault(req: Recorded) -> str | None:
    try:
        messages = json.loads(req.body)["messages"]
        content = messages[-1]["content"]
    except (ValueError, KeyError, IndexError, TypeError):
        return None
    if isinstance(content, str) and content.startswith(_PREFIX):
        return content[len(_PREFIX):]
    return None


def _stream_head() -> bytes:
    return (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n")


def _chunk(data: bytes) -> bytes:
    return f"{len(data):x}\r\n".encode() + data + b"\r\n"


def reply_for(fault: str, stream: bool) -> Reply:
    lines = stream_lines(["Hel", "lo"])
    if fault == "ok":
        return sse_reply(lines) if stream else completion_reply("Hello!")
    if fault == "drop":
        return Reply(drop=True)
    if fault == "stall":
        return stall_reply()
    if fault == "status_500":
        return error_reply(500, "server fell over")
    if fault == "garbage":
        return RawReply(raw=b"\x00\x81garbage that is not HTTP\r\n\r\n")
    if not stream:
        if fault == "truncated":
            body = json.dumps({"id": "x", "object": "chat.completion", "choices": []})
            return truncated_reply(body, 10)
        if fault == "not_json":
            return text_reply("<html>surprise</html>", content_type="application/json")
        raise ValueError(f"unknown fault {fault!r}")
    first = (lines[0] + "\n\n").encode()
    rest = "".join(line + "\n" for line in lines[2:]).encode()
    if fault == "bad_utf8":
        return chunked_reply([first, b"data: caf\xff\xfe\n\n", rest])
    if fault == "bad_json":
        return chunked_reply([first, b"data: {not json\n\n", rest])
    if fault == "broken_framing":
        return RawReply(raw=_stream_head() + _chunk(first) + b"zz\r\nnot a chunk\r\n")
    if fault == "cut":
        return chunked_reply([first], abort=True)
    if fault == "stall_mid":
        return RawReply(raw=_stream_head() + _chunk(first), hold=True)
    raise ValueError(f"unknown fault {fault!r}")


class FaultServer(FakeServer):
    """A FakeServer whose chat completions fail as requested or at random."""

    def __init__(self, *, seed: int = 0, fault_rate: float = 0.5) -> None:
        super().__init__()
        self._rng = random.Random(seed)
        self._rng_lock = threading.Lock()
        self.fault_rate = fault_rate
        self.served: collections.Counter[str] = collections.Counter()
        self.keep_requests = False  # a soak would otherwise keep every request in memory
        self.respond(self._answer, path="/chat/completions")
        # Soaks open thousands of connections at once; a short accept queue would turn that
        # into connection time-outs on the client's side.
        listening = self._server.sockets[0]
        with socket.socket(fileno=os.dup(listening.fileno())) as s:
            s.listen(4096)

    def _answer(self, req: Recorded) -> Reply:
        if not self.keep_requests:
            with self._lock:
                self.requests.clear()
        try:
            stream = bool(json.loads(req.body).get("stream"))
        except (ValueError, AttributeError):
            stream = False
        fault = _requested_fault(req)
        if fault is None:
            with self._rng_lock:
                if self._rng.random() >= self.fault_rate:
                    fault = "ok"
                else:
                    fault = self._rng.choice(STREAM_FAULTS if stream else PLAIN_FAULTS)
        self.served[fault] += 1
        return reply_for(fault, stream)

    async def _send(self, reply: Reply, reader: asyncio.StreamReader,
                    writer: asyncio.StreamWriter) -> bool:
        if isinstance(reply, RawReply):
            writer.write(reply.raw)
            await writer.drain()
            if reply.hold:
                while await reader.read(65536):
                    pass
            return False
        return await super()._send(reply, reader, writer)


@contextlib.contextmanager
def serve_in_child(*, seed: int = 0, fault_rate: float = 0.5):
    """Runs a FaultServer in a child process; yields its base_url (requests go under /v1).
    On exit the child stops and the counts of what it served are printed to stderr."""
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--seed", str(seed),
                              "--fault-rate", str(fault_rate)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(child.stdout.readline())
        yield f"http://127.0.0.1:{port}/v1"
    finally:
        child.stdin.close()
        try:
            served = child.stdout.readline().strip()
            child.wait(30)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
            served = "(killed)"
        print(f"fault server served: {served}", file=sys.stderr)


def main(argv: list[str]) -> None:
    import argparse

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--fault-rate", type=float, default=0.5)
    args = parser.parse_args(argv)
    server = FaultServer(seed=args.seed, fault_rate=args.fault_rate)
    print(server.port, flush=True)
    sys.stdin.read()
    print(json.dumps(dict(server.served)), flush=True)
    # Thousands of open connections make an orderly shutdown slow, and nothing is left to
    # save: leave at once.
    os._exit(0)


if __name__ == "__main__":
    main(sys.argv[1:])
