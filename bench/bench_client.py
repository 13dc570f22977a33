"""Client overhead: brasswick against the `openai` package, on one local server.

Measures the CPU time this process spends per call (the server runs in a child process, so
its work is not counted) for:
  - a small chat completion (blocking clients),
  - an embeddings response of 100 x 1536 floats, from response bytes to Python lists,
  - constructing a client (configuration sources included).

Needs `pip install openai` next to brasswick. Usage: python bench/bench_client.py [--quick]
"""

import argparse
import json
import os
import random
import subprocess
import sys
import time

CHAT_BODY = json.dumps({
    "id": "chatcmpl-1", "object": "chat.completion", "created": 1700000000, "model": "m",
    "choices": [{"index": 0, "finish_reason": "stop",
                 "message": {"role": "assistant", "content": "Hello! How can I help you today?"}}],
    "usage": {"prompt_tokens": 9, "completion_tokens": 9, "total_tokens": 18},
}).encode()


def embedding_body():
    rng = random.Random(7)
    data = [{"object": "embedding", "index": i,
             "embedding": [rng.uniform(-0.1, 0.1) for _ in range(1536)]} for i in range(100)]
    return json.dumps({"object": "list", "model": "e", "data": data,
                       "usage": {"prompt_tokens": 100, "total_tokens": 100}}).encode()


def serve():
    """A minimal keep-alive HTTP/1.1 server answering with canned bodies, each reply in one
    write (so neither client waits on delayed acknowledgements)."""
    import asyncio

    def response(body):
        head = (f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        return head + body

    chat, embed = response(CHAT_BODY), response(embedding_body())

    async def handle(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                if length:
                    await reader.readexactly(length)
                writer.write(embed if b"/embeddings" in head.split(b"\r\n", 1)[0] else chat)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            writer.close()

    async def main():
        server = await asyncio.start_server(handle, "127.0.0.1", 0)
        print(server.sockets[0].getsockname()[1], flush=True)
        await server.serve_forever()

    asyncio.run(main())


def cpu_per_call(fn, n, repeats=5):
    """The best of `repeats` batches of `n` calls: the least disturbed by other processes."""
    fn()  # warm up connections and caches
    best = float("inf")
    for _ in range(repeats):
        start = time.process_time()
        for _ in range(n):
            fn()
        best = min(best, (time.process_time() - start) / n)
    return best


def report(name, ours, theirs):
    print(f"{name:<34} brasswick {ours * 1e6:10.1f} us   openai {theirs * 1e6:10.1f} us   "
          f"ratio {theirs / ours:6.1f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer iterations")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve()
        return

    import brasswick
    import openai

    server = subprocess.Popen([sys.executable, __file__, "--serve"], stdout=subprocess.PIPE)
    try:
        port = int(server.stdout.readline())
        base = f"http://127.0.0.1:{port}/v1"
        scale = 1 if args.quick else 3
        messages = [{"role": "user", "content": "Hello!"}]

        ours = brasswick.WickClient(api_key="sk-bench", base_url=base)
        theirs = openai.OpenAI(api_key="sk-bench", base_url=base, max_retries=0)

        report("chat completion (CPU per call)",
               cpu_per_call(lambda: ours.complete(messages, model="m"), 100 * scale),
               cpu_per_call(lambda: theirs.chat.completions.create(model="m", messages=messages),
                            30 * scale))

        texts = [f"text {i}" for i in range(100)]
        report("embeddings 100x1536 (CPU per call)",
               cpu_per_call(lambda: ours.embed_batch(texts, model="e"), 4 * scale),
               cpu_per_call(lambda: theirs.embeddings.create(model="e", input=texts,
                                                             encoding_format="float"),
                            1, repeats=2 * scale))

        # Bytes to Python lists alone: our part is the full call minus a chat-sized exchange;
        # openai's is its JSON decoding plus model construction of the same bytes.
        body = embedding_body()
        from openai.types import CreateEmbeddingResponse

        def openai_decode():
            resp = CreateEmbeddingResponse.model_validate(json.loads(body))
            return [d.embedding for d in resp.data]

        theirs_decode = cpu_per_call(openai_decode, 2 * scale)
        ours_decode = (cpu_per_call(lambda: ours.embed_batch(texts, model="e"), 4 * scale)
                       - cpu_per_call(lambda: ours.complete(messages, model="m"), 100 * scale))
        report("embeddings bytes -> lists", ours_decode, theirs_decode)

        report("client construction",
               cpu_per_call(lambda: brasswick.WickClient(api_key="k", base_url=base), 1000),
               cpu_per_call(lambda: openai.OpenAI(api_key="k", base_url=base), 30))
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    main()
