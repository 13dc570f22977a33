"""An agent step that calls an MCP tool against one that calls a Python tool.

One run is 10 steps, each a model call that asks for one `add` call followed by that call,
then a final model call that answers (the loop of bench_agent.py). Four ways to serve `add`,
measured as the CPU time of this process (all its threads) per run:

  python   a brasswick tool made from a Python function
  mcp      the `add` tool of an MCP server over stdio, registered with
           ToolRegistry.register_mcp_tools (the call goes out from the runtime)
  glue     the same MCP tool wrapped by hand with create_tool: the wrapper hops onto the
           event loop that owns the connection with run_coroutine_threadsafe and waits
  trip     the MCP round trips alone: 10 awaited call_tool() requests, no model, no agent

The claim: an MCP step costs no more client CPU than a Python step plus its round trip, that
is mcp <= python + trip. The MCP server (examples/mcp_tools_server.py, built with the `mcp`
package) and the model server run in child processes, so their CPU is not counted.

Usage: python bench/bench_mcp_agent.py [--quick]
"""

import argparse
import asyncio
import os
import subprocess
import sys
import time

import bench_agent
from bench_agent import SCHEMA, TOOL_STEPS, add

HERE = os.path.dirname(os.path.abspath(__file__))
MCP_SERVER = os.path.join(os.path.dirname(HERE), "examples", "mcp_tools_server.py")


async def cpu_per_run(run, n):
    await run()  # warm up connections and caches
    start = time.process_time()
    for _ in range(n):
        await run()
    return (time.process_time() - start) / n


def agent_runner(brasswick, base, registry):
    client = brasswick.AsyncWickClient(api_key="sk-bench", base_url=base, default_model="m")
    agent = brasswick.ToolCallingAgent(client, registry, max_steps=TOOL_STEPS + 1)

    async def run():
        agent.reset()
        answer = await agent.run("Count to ten.")
        assert answer == f"The answer is {TOOL_STEPS}.", answer
        # Every call reached its tool: a failed one would be answered with an error.
        answers = [m["content"] for m in agent.conversation_messages() if m["role"] == "tool"]
        sums = [str(i + 1) for i in range(TOOL_STEPS)]
        assert answers in (sums, [f'"{s}"' for s in sums]), answers  # a number, or MCP's text

    return run


def glue_tool(brasswick, server, loop):
    """The hand-written adapter users needed before register_mcp_tools."""

    def run(arguments):
        # Tools run on a worker thread; the connection's awaitables belong to `loop`.
        async def call():
            return await server.call_tool("add", arguments)

        result = asyncio.run_coroutine_threadsafe(call(), loop).result()
        text = "\n".join(c["text"] for c in result["content"] if c.get("type") == "text")
        if result["isError"]:
            raise RuntimeError(text)
        return text

    return brasswick.create_tool("add", "Add two integers.", SCHEMA, run)


async def bench(base, quick):
    import brasswick

    config = brasswick.McpServerConfig.stdio("calc", sys.executable).with_arg(MCP_SERVER)
    server = brasswick.McpStdioServer(config)
    await server.connect()
    try:
        python_registry = brasswick.ToolRegistry()
        python_registry.register(brasswick.create_tool("add", "Add two integers.", SCHEMA, add))
        mcp_registry = brasswick.ToolRegistry()
        await mcp_registry.register_mcp_tools(server)
        mcp_registry.unregister("multiply")
        glue_registry = brasswick.ToolRegistry()
        glue_registry.register(glue_tool(brasswick, server, asyncio.get_running_loop()))

        async def trip():
            for i in range(TOOL_STEPS):
                result = await server.call_tool("add", {"a": i, "b": 1})
                assert result["content"][0]["text"] == str(i + 1)

        runners = {
            "python": agent_runner(brasswick, base, python_registry),
            "mcp": agent_runner(brasswick, base, mcp_registry),
            "glue": agent_runner(brasswick, base, glue_registry),
            "trip": trip,
        }
        # The best of several interleaved rounds: CPU time still grows with interference from
        # other processes on a busy machine, and the minimum is the least disturbed figure.
        rounds, runs = (3, 5) if quick else (7, 20)
        best = {name: float("inf") for name in runners}
        for _ in range(rounds):
            for name, run in runners.items():
                best[name] = min(best[name], await cpu_per_run(run, runs))
    finally:
        await server.disconnect()

    ms = {name: value * 1e3 for name, value in best.items()}
    print(f"{TOOL_STEPS}-step agent run, CPU per run of this process:")
    print(f"  python tool                    {ms['python']:8.2f} ms")
    print(f"  MCP tool (register_mcp_tools)  {ms['mcp']:8.2f} ms")
    print(f"  MCP tool (hand-written glue)   {ms['glue']:8.2f} ms")
    print(f"  {TOOL_STEPS} MCP round trips alone        {ms['trip']:8.2f} ms")
    budget = ms["python"] + ms["trip"]
    print(f"MCP run / (python run + round trips) = {ms['mcp'] / budget:5.2f}   "
          f"(<= 1 holds the claim)   glue / MCP run = {ms['glue'] / ms['mcp']:5.2f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer iterations")
    args = parser.parse_args()
    model = subprocess.Popen([sys.executable, bench_agent.__file__, "--serve"],
                             stdout=subprocess.PIPE)
    try:
        port = int(model.stdout.readline())
        asyncio.run(bench(f"http://127.0.0.1:{port}/v1", args.quick))
    finally:
        model.terminate()
        model.wait()


if __name__ == "__main__":
    main()
