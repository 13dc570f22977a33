"""An MCP server built with the `mcp` package whose tools an agent uses in the tests.

    python mcp_agent_server.py stdio
    python mcp_agent_server.py sse PORT          # event stream at /sse
    python mcp_agent_server.py http PORT         # streamable HTTP at /mcp

`slow` writes "<marker>.started" when it begins and "<marker>.cancelled" when the client
cancels it, so a test can see that a cancelled run reached the server.
"""

import asyncio
import sys
from pathlib import Path

from mcp.types import ImageContent, TextContent
from pydantic import BaseModel

try:
    from mcp.server.mcpserver import MCPServer as Server
    from mcp.server.mcpserver.exceptions import ToolError

    MODERN = True
except ImportError:  # mcp 1.x
    from mcp.server.fastmcp import FastMCP as Server
    from mcp.server.fastmcp.exceptions import ToolError

    MODERN = False

transport = sys.argv[1]
port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
server = Server("agent-tools") if MODERN else Server("agent-tools", host="127.0.0.1", port=port)


class Event(BaseModel):
    title: str
    day: int


@server.tool()
def add(a: int, b: int) -> int:
    """Add two integers."""
    return a + b


@server.tool()
def fail(reason: str) -> str:
    """Always fails with the given reason."""
    raise ToolError(reason)  # the SDK passes a ToolError's text on to the client


@server.tool()
def book(event: Event) -> str:
    """Book an event."""
    return f"booked {event.title} on day {event.day}"


@server.tool()
def picture() -> list:
    """A caption and a tiny image."""
    return [TextContent(type="text", text="a dot"),
            ImageContent(type="image", data="iVBORw0KGgo=", mimeType="image/png")]


@server.tool()
async def slow(marker: str, seconds: float) -> str:
    """Sleeps; notes its start and its cancellation in files next to `marker`."""
    Path(marker + ".started").touch()
    try:
        await asyncio.sleep(seconds)
    except asyncio.CancelledError:
        Path(marker + ".cancelled").touch()
        raise
    return "slept"


if transport == "stdio":
    server.run()
elif MODERN:
    server.run("sse" if transport == "sse" else "streamable-http", host="127.0.0.1", port=port)
else:
    server.run("sse" if transport == "sse" else "streamable-http")
