// McpStdioServer, McpSseServer and McpHttpServer.
//
// The Python object shares one cell with the operations it started: the connection and the
// asynchronous lock that serialises them. Each awaitable holds the lock for its whole
// operation on the background runtime; `name`, `state` and `__repr__` take it too, at once
// when it is free, else by waiting with the GIL released. The cell outlives the Python object
// while an operation runs; when the last holder lets go, the connection ends (a stdio child
// is killed and reaped).
#include <Python.h>

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "kit/bridge.h"
#include "mcp_servers.h"
#include "kit/def.h"
#include "kit/locked.h"
#include "kit/registry.h"
#include "mcp/child_process.h"
#include "mcp/http.h"
#include "mcp/sse.h"
#include "mcp/stdio.h"
#include "runtime/async_rwlock.h"

namespace bw::py {
namespace {

using mcp::McpError;
using mcp::McpServerConfig;
using mcp::Result;

// The server is guarded by the cell's lock: exclusive for operations, shared for reads.
template <class S>
using Cell = LockedCell<S>;

// The Python object.
template <class S>
struct Server {
  std::shared_ptr<Cell<S>> cell;
};

template <class T>
Deliver deliver_result(Result<T> r) {
  return [r = std::move(r)]() mutable -> PyObject* {
    if (!r) return raise_error(r.error());
    if constexpr (std::is_void_v<T>) {
      return none();
    } else {
      return json_to_py(*r);
    }
  };
}

// Runs `op(server)` (a coroutine returning a Result) under the exclusive lock.
template <class S, class Op>
rt::Task<Deliver> locked(std::shared_ptr<Cell<S>> cell, Op op) {
  using R = typename decltype(op(cell->value))::value_type;
  std::optional<R> out;
  {
    rt::AsyncRwLock::Guard guard = co_await rt::AsyncRwLock::write(cell->lock);
    out.emplace(co_await op(cell->value));
  }
  co_return deliver_result(std::move(*out));
}

Json tool_json(const mcp::McpTool& t) {
  Json j = Json::object();
  j["name"] = t.name;
  j["description"] = t.description ? Json(*t.description) : Json();
  j["inputSchema"] = t.input_schema;
  return j;
}

template <class S>
PyObject* connect(const Server<S>& b) {
  return spawn_awaitable(locked(b.cell, [](S& s) { return s.connect(); }));
}

template <class S>
PyObject* disconnect(const Server<S>& b) {
  return spawn_awaitable(locked(b.cell, [](S& s) { return s.disconnect(); }));
}

template <class S>
rt::Task<Result<Json>> tool_names(S& s) {
  Result<std::vector<mcp::McpTool>> tools = co_await s.list_tools();
  if (!tools) co_return std::unexpected(std::move(tools.error()));
  Json names = Json::array();
  for (auto& t : *tools) names.push_back(std::move(t.name));
  co_return names;
}

template <class S>
rt::Task<Result<Json>> tool_definitions(S& s) {
  Result<std::vector<mcp::McpTool>> tools = co_await s.list_tools();
  if (!tools) co_return std::unexpected(std::move(tools.error()));
  Json defs = Json::array();
  for (const auto& t : *tools) defs.push_back(tool_json(t));
  co_return defs;
}

template <class S>
PyObject* list_tools(const Server<S>& b) {
  return spawn_awaitable(locked(b.cell, [](S& s) { return tool_names(s); }));
}

template <class S>
PyObject* list_tool_definitions(const Server<S>& b) {
  return spawn_awaitable(locked(b.cell, [](S& s) { return tool_definitions(s); }));
}

template <class S>
PyObject* call_tool(const Server<S>& b, std::string name, PyObject* arguments) {
  std::optional<Json> args;
  if (arguments != Py_None) {
    if (!PyDict_Check(arguments)) {
      wrong_type(arguments, "arguments", "dict or None");
      return nullptr;
    }
    Json j;
    if (!py_to_json(arguments, &j)) return nullptr;
    args = std::move(j);
  }
  return spawn_awaitable(locked(b.cell, [name = std::move(name), args = std::move(args)](S& s) {
    return s.call_tool(name, args);
  }));
}

// `f(server)` (plain C++, no Python) under the shared lock, converted with to_py.
template <class S, class F>
PyObject* read_locked(const Server<S>& b, F f) {
  return with_locked(b.cell, /*exclusive=*/false, std::move(f));
}

template <class S>
PyObject* state(const Server<S>& b) {
  return read_locked(b, [](const S& s) { return s.state(); });
}

template <class S>
PyObject* name(const Server<S>& b) {
  return read_locked(b, [](const S& s) { return s.config().name; });
}

template <class S>
PyObject* repr(const Server<S>& b, const char* cls) {
  return read_locked(b, [cls](const S& s) {
    return fmt::format("{}(name='{}', state={})", cls, s.config().name, mcp::name_of(s.state()));
  });
}

void kill_children_at_exit() { mcp::kill_all_children(); }

// Children still alive when the interpreter finalizes (a connection kept in a module global,
// a cycle never collected) are killed and reaped then. Once for the three server types.
void hook_children_at_exit() {
  static const bool hooked = Py_AtExit(&kill_children_at_exit) == 0;
  (void)hooked;
}

template <class S>
PyObject* make_type(const char* cls, const char* doc) {
  hook_children_at_exit();
  static const char* name_of_cls = cls;
  using B = const Server<S>&;
  return Define<Server<S>>(cls, doc)
      .template init<[](const McpServerConfig& c) {
        return Server<S>{std::make_shared<Cell<S>>(c)};
      }>()
      .template method<&connect<S>>("connect($self)\n--\n\nConnect to the server.")
      .template method<&disconnect<S>>("disconnect($self)\n--\n\nDisconnect from the server.")
      .template method<&list_tools<S>>("list_tools($self)\n--\n\nList available tools.")
      .template method<&list_tool_definitions<S>>(
          "list_tool_definitions($self)\n--\n\n"
          "List available tools as dicts with their name, description and inputSchema.")
      .template method<&call_tool<S>>(
          "call_tool($self, name, arguments=None)\n--\n\n"
          "Call a tool; resolves to the result dict (content, isError, structuredContent).")
      .template prop<&name<S>>("name", "Get the server name.")
      .template prop<&state<S>>("state", "Get the connection state.")
      .template repr<[](B b) { return repr(b, name_of_cls); }>()
      .make();
}

Registrar reg_stdio("McpStdioServer", [] {
  return make_type<mcp::StdioServer>("McpStdioServer", "McpStdioServer(config)\n--\n\nMCP stdio server connection.");
});
Registrar reg_http("McpHttpServer", [] {
  return make_type<mcp::HttpServer>("McpHttpServer", "McpHttpServer(config)\n--\n\nMCP HTTP server connection.");
});
Registrar reg_sse("McpSseServer", [] {
  return make_type<mcp::SseServer>("McpSseServer", "McpSseServer(config)\n--\n\nMCP SSE server connection.");
});

template <class S>
bool connection_of(PyObject* o, std::optional<mcp::LockedServer>* out) {
  if (!Class<Server<S>>::check(o)) return false;
  const auto& cell = Class<Server<S>>::get(o).cell;
  // The server shares the cell's ownership: a tool keeps the whole connection alive.
  *out = mcp::LockedServer{cell->lock, std::shared_ptr<mcp::McpServer>(cell, &cell->value)};
  return true;
}

}  // namespace

std::optional<mcp::LockedServer> mcp_connection_of(PyObject* o) {
  std::optional<mcp::LockedServer> out;
  connection_of<mcp::StdioServer>(o, &out) || connection_of<mcp::SseServer>(o, &out) ||
      connection_of<mcp::HttpServer>(o, &out);
  return out;
}

}  // namespace bw::py
