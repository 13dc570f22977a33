"""A scriptable MCP server on standard input and output, for the test suite.

    python mcp_stdio_server.py MODE [RECORD_FILE]

Every line received is appended to RECORD_FILE when given. MODE picks the behaviour:
  normal       answers initialize, tools/list and tools/call (the "echo" and "add" tools)
  noise        prints log lines and other non-responses on stdout before each answer
  string_ids   echoes the request id as a string of digits
  silent       reads its input but never answers
  list_error   answers tools/list with the JSON-RPC error -32601 "Method not found"
  list_null    answers tools/list with neither result nor error
  bad_init     answers initialize with a result that lacks serverInfo
  die_on_list  exits without answering tools/list
  mismatch     answers tools/list with another id
  stderr_flood writes a lot to stderr before each answer (and says "flooded" on stderr)
  talk         writes two lines to stderr and answers normally
  gated        answers initialize only once the file named by MCP_TEST_GATE exists
  unterminated answers tools/list without a final line feed, then closes its output
"""

import json
import os
import sys

MODE = sys.argv[1] if len(sys.argv) > 1 else "normal"
RECORD = sys.argv[2] if len(sys.argv) > 2 else None

TOOLS = [
    {
        "name": "echo",
        "description": "Echo the text back.",
        "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}},
    },
    {"name": "add", "inputSchema": {"type": "object"}},
    {"name": "nothing", "description": "Takes nothing.", "inputSchema": None},
]


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def answer(req, result=None, error=None, **extra):
    msg = {"jsonrpc": "2.0", "id": req["id"]}
    if MODE == "string_ids":
        msg["id"] = str(req["id"])
    if error is not None:
        msg["error"] = error
    elif result is not None:
        msg["result"] = result
    msg.update(extra)
    send(msg)


def call_tool(params):
    name = params.get("name")
    args = params.get("arguments") or {}
    if name == "echo":
        return {"content": [{"type": "text", "text": args.get("text", "")}], "isError": False}
    if name == "add":
        total = args.get("a", 0) + args.get("b", 0)
        return {
            "content": [{"type": "text", "text": str(total)}],
            "structuredContent": {"result": total},
        }
    return {"content": [{"type": "text", "text": f"unknown tool {name}"}], "isError": True}


def main():
    if os.environ.get("MCP_TEST_PIDFILE"):
        with open(os.environ["MCP_TEST_PIDFILE"], "w") as f:
            f.write(str(os.getpid()))
    if MODE == "talk":
        sys.stderr.write("starting up\nready to serve\n")
        sys.stderr.flush()
    for line in sys.stdin:
        if RECORD:
            with open(RECORD, "a") as f:
                f.write(line)
        req = json.loads(line)
        if "id" not in req:
            continue  # a notification
        method = req.get("method")
        if MODE == "silent":
            continue
        if MODE == "noise":
            sys.stdout.write("server log: handling " + str(method) + "\n\n{not json\n")
            send({"jsonrpc": "2.0", "method": "notifications/message", "params": {}})
            send({"jsonrpc": "2.0", "id": 999, "method": "ping"})
        if MODE == "stderr_flood":
            sys.stderr.write(("x" * 1000 + "\n") * 2000)
            sys.stderr.write("flooded\n")
            sys.stderr.flush()
        if method == "initialize" and MODE == "gated":
            import time

            while not os.path.exists(os.environ["MCP_TEST_GATE"]):
                time.sleep(0.01)
        if method == "initialize":
            if MODE == "bad_init":
                answer(req, {"protocolVersion": "2024-11-05", "capabilities": {}})
            else:
                answer(
                    req,
                    {
                        "protocolVersion": "2024-11-05",
                        "capabilities": {"tools": {"listChanged": False}},
                        "serverInfo": {"name": "fake", "version": "1.0"},
                    },
                )
        elif method == "tools/list":
            if MODE == "list_error":
                answer(req, error={"code": -32601, "message": "Method not found"})
            elif MODE == "list_null":
                answer(req)
            elif MODE == "die_on_list":
                os._exit(3)
            elif MODE == "unterminated":
                sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": req["id"], "result": {"tools": TOOLS}}))
                sys.stdout.flush()
                os.close(1)  # stays alive: only the end of its output tells the answer is complete
            elif MODE == "mismatch":
                send({"jsonrpc": "2.0", "id": req["id"] + 1000, "result": {"tools": []}})
            else:
                answer(req, {"tools": TOOLS})
        elif method == "tools/call":
            answer(req, call_tool(req.get("params") or {}))
        else:
            answer(req, error={"code": -32601, "message": "Method not found"})


if __name__ == "__main__":
    main()
