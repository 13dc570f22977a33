"""A tool-calling agent that answers with the tools of an MCP server.

    python examples/mcp_agent.py "What is 6 multiply 7?"

The MCP server (mcp_tools_server.py beside this file, built with the `mcp` package) runs as a
child process over stdio; the Python that runs it is BRASSWICK_MCP_PYTHON, or this one.
`ToolRegistry.register_mcp_tools` makes its tools tools of the agent in one call: calling one
sends tools/call to the server from the library's own runtime, no event loop involved.

The model is the one configured in the environment (OPENAI_BASE_URL / BRASSWICK_BASE_URL and
an API key). Without one, a tiny scripted model in this file stands in: it calls the tool
named in the question with the numbers found in it, then reports the tool's answer.
"""

import asyncio
import json
import os
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import brasswick

HERE = Path(__file__).resolve().parent


# ---- a scripted stand-in for a model ------------------------------------------------------


def scripted_reply(request):
    messages = request["messages"]
    last = messages[-1]
    if last["role"] == "tool":
        try:
            answer = json.loads(last["content"])  # a tool result arrives as JSON text
        except ValueError:
            answer = last["content"]
        message = {"role": "assistant", "content": f"The answer is {answer}."}
        return message, "stop"
    question = next(m["content"] for m in reversed(messages) if m["role"] == "user")
    for tool in request.get("tools", []):
        fn = tool["function"]
        if fn["name"] in question:
            numbers = [int(n) for n in re.findall(r"-?\d+", question)]
            arguments = dict(zip(fn["parameters"]["properties"], numbers))
            call = {"id": "call_1", "type": "function",
                    "function": {"name": fn["name"], "arguments": json.dumps(arguments)}}
            return {"role": "assistant", "content": None, "tool_calls": [call]}, "tool_calls"
    return {"role": "assistant", "content": "I have no tool for that."}, "stop"


class ScriptedModel(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        request = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        message, finish = scripted_reply(request)
        body = json.dumps({"id": "scripted", "object": "chat.completion", "created": 0,
                           "model": request.get("model", "scripted"),
                           "choices": [{"index": 0, "message": message, "finish_reason": finish}]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def model_client():
    if os.environ.get("OPENAI_BASE_URL") or os.environ.get("BRASSWICK_BASE_URL"):
        return brasswick.AsyncWickClient(), None
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), ScriptedModel)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    client = brasswick.AsyncWickClient(api_key="scripted", base_url=f"http://127.0.0.1:{httpd.server_port}/v1")
    return client, httpd


# ---- the agent ----------------------------------------------------------------------------


async def main(question):
    python = os.environ.get("BRASSWICK_MCP_PYTHON", sys.executable)
    config = brasswick.McpServerConfig.stdio("calculator", python).with_args(
        [str(HERE / "mcp_tools_server.py")])
    server = brasswick.McpStdioServer(config)
    await server.connect()
    client, httpd = model_client()
    try:
        registry = brasswick.ToolRegistry()
        await registry.register_mcp_tools(server)
        agent = brasswick.ToolCallingAgent(client, registry,
                                           system_prompt="Answer with the calculator's tools.")
        print(f"tools: {', '.join(await server.list_tools())}")
        print(f"question: {question}")
        print(f"answer: {await agent.run(question)}")
    finally:
        await server.disconnect()
        if httpd:
            httpd.shutdown()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "What is 6 multiply 7?"))
