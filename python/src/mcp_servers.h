// What other bindings need of the MCP connection classes.
#pragma once

#include <Python.h>

#include <optional>

#include "mcp/agent_tool.h"

namespace bw::py {

// The connection behind a McpStdioServer, McpSseServer or McpHttpServer object, shared with
// it; nothing (and no exception) for any other object.
std::optional<mcp::LockedServer> mcp_connection_of(PyObject* o);

}  // namespace bw::py
