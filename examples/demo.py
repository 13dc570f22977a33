"""Quick start: a chat completion, a streamed completion, embeddings and a session store.

Without OPENAI_BASE_URL / BRASSWICK_BASE_URL (and an API key) in the environment, the demo
starts the local dev server from this folder and talks to it, so it runs on any machine.
"""

import asyncio
import os
import subprocess
import sys
from pathlib import Path

import brasswick

HERE = Path(__file__).resolve().parent


def start_dev_server():
    proc = subprocess.Popen(
        [sys.executable, str(HERE / "dev_server.py"), "--port", "0"],
        stdout=subprocess.PIPE,
        text=True,
    )
    line = proc.stdout.readline().strip()
    port = int(line.rsplit(":", 1)[-1].split()[0].rstrip("/")) if line else 0
    if not port:
        proc.kill()
        raise SystemExit(f"dev server did not start (said {line!r})")
    return proc, f"http://127.0.0.1:{port}/v1"


def inventory():
    names = [n for n in vars(brasswick) if not n.startswith("_")]
    classes = [n for n in names if isinstance(getattr(brasswick, n), type)]
    functions = [n for n in names if n not in classes]
    print(f"brasswick: {len(classes)} classes, {len(functions)} functions")
    print("  classes:  ", ", ".join(classes))
    print("  functions:", ", ".join(functions))


async def sessions():
    store = brasswick.SessionStore().with_default_ttl_secs(3600)
    session = await store.create("demo")
    session.add_message(brasswick.SessionMessage.user("Hello!"))
    await store.update(session)
    print("session:", await store.get("demo"), "count =", await store.count())


async def client_demo(base_url, api_key):
    client = brasswick.WickClient(api_key=api_key, base_url=base_url)
    reply = client.complete([{"role": "user", "content": "Hello!"}])
    print("blocking reply:", reply["choices"][0]["message"]["content"])

    aclient = brasswick.AsyncWickClient(api_key=api_key, base_url=base_url)
    reply = await aclient.complete([{"role": "user", "content": "Say hi asynchronously"}])
    print("async reply:   ", reply["choices"][0]["message"]["content"])

    if hasattr(aclient, "complete_stream"):
        stream = await aclient.complete_stream([{"role": "user", "content": "Stream a few words"}])
        pieces = []
        async for chunk in stream:
            for choice in chunk.get("choices", []):
                pieces.append(choice.get("delta", {}).get("content") or "")
        print("streamed:      ", "".join(pieces))

    emb = await aclient.embed_batch(["brasswick", "quick start"])
    print("embeddings:    ", [len(d["embedding"]) for d in emb["data"]], "dimensions")


def main():
    inventory()
    asyncio.run(sessions())
    if not hasattr(brasswick, "WickClient"):
        return
    base_url = os.environ.get("BRASSWICK_BASE_URL") or os.environ.get("OPENAI_BASE_URL")
    api_key = os.environ.get("BRASSWICK_API_KEY") or os.environ.get("OPENAI_API_KEY")
    server = None
    if not base_url:
        server, base_url = start_dev_server()
        api_key = api_key or "dev-key"
        print("using the local dev server at", base_url)
    try:
        asyncio.run(client_demo(base_url, api_key))
    finally:
        if server:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    main()
