"""Agent loop overhead: brasswick's ToolCallingAgent against the same loop written by hand with
the `openai` package's async client and a dict of Python functions.

One run is 10 steps, each a model call that asks for one tool call followed by that call to a
trivial Python tool, then a final model call that answers. The model is a local server in a
child process that answers at once, so the CPU time of this process (all its threads) per run
is the client-side cost of the loop: building requests, HTTP, parsing replies, running tools,
keeping the conversation.

Needs `pip install openai` next to brasswick. Usage: python bench/bench_agent.py [--quick]
"""

import argparse
import asyncio
import http.server
import json
import subprocess
import sys
import time

TOOL_STEPS = 10
SCHEMA = {"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}},
          "required": ["a", "b"]}


def add(args):
    return args["a"] + args["b"]


def reply(content=None, tool_calls=None):
    message = {"role": "assistant", "content": content}
    if tool_calls:
        message["tool_calls"] = tool_calls
    return json.dumps({
        "id": "chatcmpl-1", "object": "chat.completion", "created": 1700000000, "model": "m",
        "choices": [{"index": 0, "message": message,
                     "finish_reason": "tool_calls" if tool_calls else "stop"}],
        "usage": {"prompt_tokens": 20, "completion_tokens": 10, "total_tokens": 30},
    }).encode()


def serve():
    """A model that asks for `add` until the conversation holds TOOL_STEPS answers."""

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))))
            done = sum(1 for m in body["messages"] if m["role"] == "tool")
            if done < TOOL_STEPS:
                call = {"id": f"call_{done}", "type": "function",
                        "function": {"name": "add", "arguments": json.dumps({"a": done, "b": 1})}}
                out = reply(tool_calls=[call])
            else:
                out = reply(content=f"The answer is {done}.")
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


async def cpu_per_run(run, n):
    await run()  # warm up connections and caches
    start = time.process_time()
    for _ in range(n):
        await run()
    return (time.process_time() - start) / n


def brasswick_runner(base):
    import brasswick

    client = brasswick.AsyncWickClient(api_key="sk-bench", base_url=base, default_model="m")
    registry = brasswick.ToolRegistry()
    registry.register(brasswick.create_tool("add", "Add two integers.", SCHEMA, add))
    agent = brasswick.ToolCallingAgent(client, registry, max_steps=TOOL_STEPS + 1)

    async def run():
        agent.reset()
        answer = await agent.run("Count to ten.")
        assert answer == f"The answer is {TOOL_STEPS}.", answer

    return run


def openai_runner(base):
    import openai

    client = openai.AsyncOpenAI(api_key="sk-bench", base_url=base, max_retries=0)
    functions = {"add": add}
    tools = [{"type": "function", "function": {"name": "add", "description": "Add two integers.",
                                               "parameters": SCHEMA}}]

    async def run():
        messages = [{"role": "user", "content": "Count to ten."}]
        for _ in range(TOOL_STEPS + 1):
            response = await client.chat.completions.create(model="m", messages=messages,
                                                            tools=tools)
            message = response.choices[0].message
            if not message.tool_calls:
                assert message.content == f"The answer is {TOOL_STEPS}.", message.content
                return
            messages.append({"role": "assistant", "content": message.content,
                             "tool_calls": [c.model_dump() for c in message.tool_calls]})
            for call in message.tool_calls:
                try:
                    result = functions[call.function.name](json.loads(call.function.arguments))
                    content = json.dumps(result)
                except Exception as exc:  # answered to the model, as the agent does
                    content = json.dumps({"error": f"{type(exc).__name__}: {exc}"})
                messages.append({"role": "tool", "tool_call_id": call.id, "content": content})
        raise RuntimeError("too many steps")

    return run


async def bench(base, quick):
    # The best of several interleaved rounds: CPU time still grows with interference from
    # other processes on a busy machine, and the minimum is the least disturbed figure.
    rounds, runs = (3, 10) if quick else (5, 30)
    ours_run, theirs_run = brasswick_runner(base), openai_runner(base)
    ours = theirs = float("inf")
    for _ in range(rounds):
        ours = min(ours, await cpu_per_run(ours_run, runs))
        theirs = min(theirs, await cpu_per_run(theirs_run, max(3, runs // 4)))
    print(f"{TOOL_STEPS}-step agent run (CPU per run)   brasswick {ours * 1e3:8.2f} ms   "
          f"openai loop {theirs * 1e3:8.2f} ms   ratio {theirs / ours:5.1f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer iterations")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve()
        return

    server = subprocess.Popen([sys.executable, __file__, "--serve"], stdout=subprocess.PIPE)
    try:
        port = int(server.stdout.readline())
        asyncio.run(bench(f"http://127.0.0.1:{port}/v1", args.quick))
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
