"""A small MCP server built with the `mcp` package, for interoperability tests.

    python mcp_real_server.py stdio
    python mcp_real_server.py sse PORT          # event stream at /sse
    python mcp_real_server.py http PORT         # streamable HTTP at /mcp
"""

import sys

try:
    from mcp.server.mcpserver import MCPServer as Server

    MODERN = True
except ImportError:  # mcp 1.x
    from mcp.server.fastmcp import FastMCP as Server

    MODERN = False

transport = sys.argv[1]
port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
server = Server("brasswick-peer") if MODERN else Server("brasswick-peer", host="127.0.0.1", port=port)


@server.tool()
def add(a: int, b: int) -> int:
    """Add two integers."""
    return a + b


@server.tool()
def shout(text: str) -> str:
    """Return the text in upper case."""
    return text.upper()


@server.tool()
def fail(reason: str) -> str:
    """Always fails with the given reason."""
    raise ValueError(reason)


if transport == "stdio":
    server.run()
elif MODERN:
    name = "sse" if transport == "sse" else "streamable-http"
    server.run(name, host="127.0.0.1", port=port)
else:
    server.run("sse" if transport == "sse" else "streamable-http")
