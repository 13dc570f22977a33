"""A small program written against brasswick's type stubs; `mypy --strict` checks it.

Run it as is: it needs no model server (the client function is only type-checked)."""

from __future__ import annotations

import asyncio
from typing import TYPE_CHECKING, Any

import brasswick

if TYPE_CHECKING:
    from brasswick import _ChatCompletion


def ask(client: brasswick.WickClient, question: str) -> str:
    reply: _ChatCompletion = client.complete([{"role": "user", "content": question}])
    content = reply["choices"][0]["message"]["content"]
    return content if content is not None else ""


def add(args: dict[str, Any]) -> int:
    return int(args["a"]) + int(args["b"])


def run_tools() -> str:
    registry = brasswick.ToolRegistry()
    schema = {"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}},
              "required": ["a", "b"]}
    registry.register(brasswick.create_tool("add", "Add two integers", schema, add))
    executor = brasswick.ToolExecutor(registry)
    result = executor.execute_call(
        {"id": "call_1", "type": "function", "function": {"name": "add", "arguments": '{"a": 2, "b": 3}'}}
    )
    names = [d["function"]["name"] for d in registry.definitions()]
    return f"{names} -> {result.result} in {result.execution_time_ms} ms"


def retrieve(query: list[float]) -> list[tuple[str, float]]:
    index = brasswick.VectorIndex.with_documents(
        [brasswick.EmbeddedDocument("a", "apples", [1.0, 0.0]),
         brasswick.EmbeddedDocument("b", "bananas", [0.0, 1.0])]
    )
    return [(r.document.id, r.score) for r in index.search(query, limit=2)]


def guard(text: str) -> str:
    verdict = brasswick.check_all(text)
    return text if verdict else brasswick.redact_pii(text)


def on_tool(ctx: brasswick.HookContext) -> brasswick.HookResult | None:
    return brasswick.HookResult.abort("no shell") if ctx.get_str("tool") == "shell" else None


async def remember(user: str) -> int:
    store = brasswick.SessionStore().with_default_ttl_secs(60)
    session = await store.create(user)
    session.add_message(brasswick.SessionMessage.user("Hello!"))
    await store.update(session)
    stored = await store.get(user)
    return len(stored.history) if stored is not None else 0


def main() -> None:
    pieces = brasswick.chunk("One. Two. Three.", size=9, strategy="sentence")
    print([(c.index, c.text) for c in pieces])
    print(brasswick.CommonPrompts.summarize().render({"text": "brasswick"}))
    print(run_tools())
    print(retrieve([0.9, 0.1]))
    print(guard("mail me at someone@example.com"))
    hooks = brasswick.HookManager()
    hooks.register("no-shell", on_tool, priority=10)
    print(hooks.run(brasswick.HookContext.tool_call("shell", "{}")))
    print(asyncio.run(remember("user-42")))


if __name__ == "__main__":
    main()
