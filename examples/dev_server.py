"""A small OpenAI-compatible server for trying brasswick without a model provider.

    python examples/dev_server.py --port 8000

Serves, under any prefix (point a client's base_url at http://127.0.0.1:PORT/v1):

  POST .../chat/completions   an echo of the last user message; with "stream": true the
                              reply arrives word by word as server-sent events. When the
                              request offers tools, it plays a model that uses them: it
                              calls every offered tool named in the last user message
                              (number arguments taken from the numbers that follow the
                              name), then sums up what the tools answered. It honours
                              "tool_choice" (none, required, or a named function),
                              "stop" (the reply ends before the first stop sequence),
                              "response_format" (json_object: {"echo": text}; json_schema:
                              an object with the schema's properties filled in),
                              "logprobs" (0.0 for every word) and, for streams,
                              "stream_options": {"include_usage": true}
  POST .../embeddings         deterministic unit vectors derived from each text
  GET  .../models             the models it pretends to serve

Any bearer token is accepted. When ready it prints the port number alone on the first line of
standard output (useful with --port 0, which picks a free port), then serves until
interrupted. Standard library only.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import math
import re
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MODELS = ["dev-echo", "dev-embed"]
DIMENSIONS = 16


def echo_text(messages: list) -> str:
    for message in reversed(messages):
        if isinstance(message, dict) and message.get("role") == "user":
            content = message.get("content")
            if isinstance(content, str):
                return f"Echo: {content}"
    return "Hello from the brasswick dev server!"


def tool_calls_for(text: str, tools: list, choice=None) -> list:
    """The calls a model would make: the offered tools named in `text`; "tool_choice"
    "none" makes none, "required" at least the first tool, a named function exactly that."""
    if choice == "none":
        return []
    forced = None
    if isinstance(choice, dict):
        forced = (choice.get("function") or {}).get("name")
    elif choice == "required" and not any(
            isinstance(t, dict) and t.get("function", {}).get("name", "\0") in text for t in tools):
        forced = (tools[0].get("function") or {}).get("name") if tools else None
    calls = []
    for tool in tools:
        fn = tool.get("function", {}) if isinstance(tool, dict) else {}
        name = fn.get("name")
        if not isinstance(name, str) or (name != forced if forced else name not in text):
            continue
        after = text[text.index(name) + len(name):] if name in text else text
        numbers = iter(re.findall(r"-?\d+(?:\.\d+)?", after))
        arguments = {}
        for prop, schema in (fn.get("parameters") or {}).get("properties", {}).items():
            kind = schema.get("type") if isinstance(schema, dict) else None
            if kind in ("integer", "number"):
                value = next(numbers, None)
                if value is not None:
                    arguments[prop] = int(value) if kind == "integer" else float(value)
        calls.append({"id": f"call_{len(calls) + 1}", "type": "function",
                      "function": {"name": name, "arguments": json.dumps(arguments)}})
    return calls


def tool_summary(messages: list) -> str | None:
    """The reply after tool results: what each tool of the last round answered."""
    answers = []
    for message in reversed(messages):
        if not isinstance(message, dict) or message.get("role") != "tool":
            break
        answers.append(str(message.get("content")))
    if not answers:
        return None
    calls = messages[-len(answers) - 1].get("tool_calls") or []
    names = [c.get("function", {}).get("name", "tool") for c in calls]
    parts = [f"{name} said {answer}" for name, answer in zip(names, reversed(answers))]
    return "From the tools: " + "; ".join(parts) + "."


def apply_stop(text: str, stop) -> str:
    stops = [stop] if isinstance(stop, str) else stop if isinstance(stop, list) else []
    cut = min((text.index(s) for s in stops if isinstance(s, str) and s and s in text),
              default=len(text))
    return text[:cut]


def fill_schema(schema, text: str):
    """A value that the (simple) JSON schema accepts, made from the reply text."""
    kind = schema.get("type") if isinstance(schema, dict) else None
    if kind == "object":
        props = schema.get("properties") or {}
        return {name: fill_schema(sub, text) for name, sub in props.items()}
    if kind == "array":
        return [fill_schema(schema.get("items") or {}, text)]
    if kind == "integer":
        return len(text.split())
    if kind == "number":
        return float(len(text.split()))
    if kind == "boolean":
        return True
    if isinstance(schema, dict) and isinstance(schema.get("enum"), list) and schema["enum"]:
        return schema["enum"][0]
    return text


def formatted(text: str, response_format) -> str:
    if not isinstance(response_format, dict):
        return text
    if response_format.get("type") == "json_object":
        return json.dumps({"echo": text})
    if response_format.get("type") == "json_schema":
        schema = (response_format.get("json_schema") or {}).get("schema") or {"type": "object"}
        return json.dumps(fill_schema(schema, text))
    return text


def word_logprobs(text: str) -> dict:
    return {"content": [{"token": w, "logprob": 0.0, "top_logprobs": []} for w in text.split()]}


def vector(text: str) -> list[float]:
    digest = hashlib.sha256(text.encode()).digest()
    raw = [(digest[i] - 127.5) / 127.5 for i in range(DIMENSIONS)]
    norm = math.sqrt(sum(x * x for x in raw)) or 1.0
    return [round(x / norm, 6) for x in raw]


def count_tokens(text: str) -> int:
    return max(1, len(text.split()))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "brasswick-dev"

    def log_message(self, format: str, *args) -> None:  # noqa: A002 - the base class's name
        sys.stderr.write("dev_server: " + (format % args) + "\n")

    # -- plumbing -----------------------------------------------------------------------

    def _read_json(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            return json.loads(raw) if raw else {}
        except ValueError:
            return None

    def _send_json(self, status: int, body) -> None:
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _error(self, status: int, message: str) -> None:
        self._send_json(status, {"error": {"message": message, "type": "invalid_request_error"}})

    # -- routes -------------------------------------------------------------------------

    def do_GET(self) -> None:
        if self.path.rstrip("/").endswith("/models"):
            self._send_json(200, {"object": "list", "data": [
                {"id": m, "object": "model", "created": 1700000000, "owned_by": "brasswick-dev"}
                for m in MODELS]})
        else:
            self._error(404, f"no route for GET {self.path}")

    def do_POST(self) -> None:
        body = self._read_json()
        if not isinstance(body, dict):
            self._error(400, "request body must be a JSON object")
            return
        if self.path.endswith("/chat/completions"):
            self._chat(body)
        elif self.path.endswith("/embeddings"):
            self._embeddings(body)
        else:
            self._error(404, f"no route for POST {self.path}")

    def _chat(self, body: dict) -> None:
        messages = body.get("messages")
        if not isinstance(messages, list):
            self._error(400, "messages must be a list")
            return
        model = body.get("model") if isinstance(body.get("model"), str) else MODELS[0]
        text = tool_summary(messages) or echo_text(messages)
        text = formatted(apply_stop(text, body.get("stop")), body.get("response_format"))
        created = int(time.time())
        ident = f"chatcmpl-dev{created}"
        tools = body.get("tools") if isinstance(body.get("tools"), list) else []
        last = messages[-1] if messages and isinstance(messages[-1], dict) else {}
        calls = (tool_calls_for(last.get("content") or "", tools, body.get("tool_choice"))
                 if tools and last.get("role") == "user" else [])
        if calls and not body.get("stream"):
            self._send_json(200, {
                "id": ident, "object": "chat.completion", "created": created, "model": model,
                "system_fingerprint": "fp_dev",
                "choices": [{"index": 0, "finish_reason": "tool_calls",
                             "message": {"role": "assistant", "content": None,
                                         "tool_calls": calls}}],
            })
            return
        prompt = sum(count_tokens(m.get("content") or "") for m in messages if isinstance(m, dict))
        completion = count_tokens(text)
        usage = {"prompt_tokens": prompt, "completion_tokens": completion,
                 "total_tokens": prompt + completion}
        if body.get("stream"):
            options = body.get("stream_options")
            wants_usage = isinstance(options, dict) and options.get("include_usage") is True
            self._stream(ident, created, model, text, usage if wants_usage else None)
            return
        choice = {"index": 0, "message": {"role": "assistant", "content": text},
                  "finish_reason": "stop"}
        if body.get("logprobs") is True:
            choice["logprobs"] = word_logprobs(text)
        self._send_json(200, {
            "id": ident, "object": "chat.completion", "created": created, "model": model,
            "system_fingerprint": "fp_dev", "choices": [choice], "usage": usage,
        })

    def _stream(self, ident: str, created: int, model: str, text: str,
                usage: dict | None = None) -> None:
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

        def event(delta: dict | None, finish: str | None = None, **extra) -> None:
            chunk = {"id": ident, "object": "chat.completion.chunk", "created": created,
                     "model": model, **extra,
                     "choices": [] if delta is None else
                     [{"index": 0, "delta": delta, "finish_reason": finish}]}
            self.wfile.write(f"data: {json.dumps(chunk)}\n\n".encode())
            self.wfile.flush()

        event({"role": "assistant"})
        words = text.split(" ")
        for i, word in enumerate(words):
            time.sleep(0.02)
            event({"content": word if i == 0 else " " + word})
        event({}, "stop")
        if usage is not None:
            event(None, usage=usage)
        self.wfile.write(b"data: [DONE]\n\n")
        self.wfile.flush()

    def _embeddings(self, body: dict) -> None:
        inputs = body.get("input")
        if isinstance(inputs, str):
            texts = [inputs]
        elif isinstance(inputs, list) and all(isinstance(t, str) for t in inputs):
            texts = inputs
        else:
            self._error(400, "input must be a string or a list of strings")
            return
        model = body.get("model") if isinstance(body.get("model"), str) else MODELS[1]
        tokens = sum(count_tokens(t) for t in texts)
        self._send_json(200, {
            "object": "list", "model": model,
            "data": [{"object": "embedding", "index": i, "embedding": vector(t)}
                     for i, t in enumerate(texts)],
            "usage": {"prompt_tokens": tokens, "total_tokens": tokens},
        })


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="OpenAI-compatible dev server for brasswick")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8000, help="0 picks a free port")
    args = parser.parse_args(argv)
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    port = server.server_address[1]
    print(port, flush=True)
    sys.stderr.write(f"dev_server: serving on http://{args.host}:{port}/v1 (Ctrl-C stops)\n")
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
