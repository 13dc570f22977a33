"""Streamed completions: brasswick's CompletionStream against the official `openai` package.

A local server (a separate process, so its work is not counted as client CPU) answers every
chat completion with the same stream of small SSE chunks. Each client consumes the stream
with `async for`, touching every chunk's delta content. The best of a few rounds is kept for
each client; the script prints wall time, client CPU per chunk and the ratios.

    .venv/bin/python bench/bench_stream.py [--chunks 20000] [--rounds 3] [--events-per-write 20]

`openai` is needed only here: `.venv/bin/pip install openai`.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import socket
import subprocess
import sys
import threading
import time

MESSAGES = [{"role": "user", "content": "Count for me."}]
MODEL = "bench-model"


# ---- the server (runs in a child process) ----------------------------------------------------


def build_body(chunks: int, events_per_write: int) -> list[bytes]:
    """The response body as HTTP/1.1 chunked pieces, each carrying a few SSE events."""
    events = []
    for i in range(chunks):
        delta = {"role": "assistant"} if i == 0 else {"content": f"tok{i} "}
        chunk = {"id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 1700000000,
                 "model": MODEL,
                 "choices": [{"index": 0, "delta": delta, "finish_reason": None}]}
        events.append(b"data: " + json.dumps(chunk, separators=(",", ":")).encode() + b"\n\n")
    events.append(b"data: [DONE]\n\n")
    pieces = []
    for start in range(0, len(events), events_per_write):
        data = b"".join(events[start:start + events_per_write])
        pieces.append(f"{len(data):x}\r\n".encode() + data + b"\r\n")
    pieces.append(b"0\r\n\r\n")
    return pieces


def serve(chunks: int, events_per_write: int) -> None:
    pieces = build_body(chunks, events_per_write)
    head = (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
            b"Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n")
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)

    def handle(conn: socket.socket) -> None:
        # As real model servers do: each write leaves at once instead of waiting for an ACK.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            with conn:
                answer(conn)
        except OSError:
            pass  # the client went away

    def answer(conn: socket.socket) -> None:
        buf = b""
        while True:
            while b"\r\n\r\n" not in buf:
                data = conn.recv(65536)
                if not data:
                    return
                buf += data
            header, _, buf = buf.partition(b"\r\n\r\n")
            length = 0
            for line in header.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            while len(buf) < length:
                data = conn.recv(65536)
                if not data:
                    return
                buf += data
            buf = buf[length:]
            conn.sendall(head)
            for piece in pieces:
                conn.sendall(piece)

    # The parent closes our stdin when it is done; that ends the process.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


# ---- the clients ------------------------------------------------------------------------------


async def run_brasswick(base_url: str) -> int:
    import brasswick

    client = brasswick.AsyncWickClient(api_key="bench", base_url=base_url, default_model=MODEL)
    n = 0
    async for chunk in await client.complete_stream(MESSAGES):
        content = chunk["choices"][0]["delta"]["content"]
        if content is not None or n == 0:
            n += 1
    return n


async def run_openai(base_url: str) -> int:
    import openai

    client = openai.AsyncOpenAI(api_key="bench", base_url=base_url, max_retries=0)
    n = 0
    stream = await client.chat.completions.create(model=MODEL, messages=MESSAGES, stream=True)
    async for chunk in stream:
        content = chunk.choices[0].delta.content
        if content is not None or n == 0:
            n += 1
    await client.close()
    return n


def measure(run, base_url: str, rounds: int, expected: int) -> tuple[float, float]:
    """Best wall time and the client CPU time of that round, in seconds."""
    best = (float("inf"), float("inf"))
    for _ in range(rounds):
        cpu0, t0 = time.process_time(), time.perf_counter()
        n = asyncio.run(run(base_url))
        wall, cpu = time.perf_counter() - t0, time.process_time() - cpu0
        if n != expected:
            raise SystemExit(f"{run.__name__}: got {n} chunks, expected {expected}")
        best = min(best, (wall, cpu))
    return best


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--chunks", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--events-per-write", type=int, default=20)
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve(args.chunks, args.events_per_write)
        return

    server = subprocess.Popen(
        [sys.executable, __file__, "--serve", "--chunks", str(args.chunks),
         "--events-per-write", str(args.events_per_write)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        base_url = f"http://127.0.0.1:{port}/v1"
        os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"
        results = {}
        for name, run in (("brasswick", run_brasswick), ("openai", run_openai)):
            try:
                results[name] = measure(run, base_url, args.rounds, args.chunks)
            except ImportError as e:
                print(f"{name}: not installed ({e})")
        print(f"{args.chunks} chunks, {args.events_per_write} events per server write, "
              f"best of {args.rounds}")
        for name, (wall, cpu) in results.items():
            print(f"  {name:<10} wall {wall * 1000:8.1f} ms   client CPU "
                  f"{cpu / args.chunks * 1e6:6.2f} us/chunk")
        if len(results) == 2:
            (bw, bc), (ow, oc) = results["brasswick"], results["openai"]
            print(f"  end-to-end speed-up:   {ow / bw:5.1f}x")
            print(f"  CPU per chunk ratio:   {oc / bc:5.1f}x")
    finally:
        server.stdin.close()
        server.wait(10)


if __name__ == "__main__":
    main()
