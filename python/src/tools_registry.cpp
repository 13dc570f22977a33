// ToolRegistry.
#include "kit/bridge.h"
#include "kit/def.h"
#include "kit/names.h"
#include "kit/registry.h"
#include "text/repr.h"
#include "mcp_servers.h"
#include "tools.h"

namespace bw::py {
namespace {

using tools::ToolRegistry;

// Builds a new dict from a JSON object, converting each value with json_to_py in the object's
// iteration order. On the first failed key or value it returns a null Ref, and the partly filled
// dict is released with it.
Ref object_to_py(const JsonObject& object) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : object) {
    Ref k = str(key);  // keys may hold NUL characters: no C-string API here
    if (!k || !put(dict.get(), k.get(), json_to_py(value))) return nullptr;
  }
  return dict;
}

// Covers the keys that Names does not supply, "$defs" and "definitions": the key object is built
// from `key` on each call, and the nested object goes through object_to_py.
bool put_object(PyObject* dict, std::string_view key, const JsonObject& object) {
  Ref k = str(key);
  return k && put(dict, k.get(), object_to_py(object).release());
}

// {"type", "function": {"name", "description", "parameters": {"type", "properties",
// "required"?, "$defs"?, "definitions"?}}}, in that key order.
PyObject* definition_to_py(const ToolDefinition& def) {
  // Every fixed key comes from names(). The dicts are filled in the order shown in the comment
  // above, and that order is the key order Python sees.
  const Names& n = names();
  const FunctionDefinition& function = def.function;
  Ref py_function = Ref::steal(PyDict_New());
  if (!py_function || !put(py_function.get(), n.name, to_py(function.name)) ||
      !put(py_function.get(), n.description, to_py(function.description))) {
    return nullptr;
  }
  // The "parameters" entry exists only when the function has parameters. Inside it, "type" and
  // "properties" are always written, and "required", "$defs" and "definitions" only when set. With
  // required but no defs, for example, the keys are type, properties, required.
  if (const auto& params = function.parameters) {
    Ref py_params = Ref::steal(PyDict_New());
    if (!py_params || !put(py_params.get(), n.type, to_py(params->type)) ||
        !put(py_params.get(), n.properties, object_to_py(params->properties).release()) ||
        (params->required && !put(py_params.get(), n.required, to_py(*params->required))) ||
        (params->defs && !put_object(py_params.get(), "$defs", *params->defs)) ||
        (params->definitions &&
         !put_object(py_params.get(), "definitions", *params->definitions)) ||
        !put(py_function.get(), n.parameters, py_params.release())) {
      // Any failed put in the chain stops it at that point and returns null. py_function is then
      // released by its Ref.
      return nullptr;
    }
  }
  // The outer dict is built last, so "type" is inserted before "function".
  Ref out = Ref::steal(PyDict_New());
  if (!out || !put(out.get(), n.type, to_py(def.type)) ||
      !put(out.get(), n.function, py_function.release())) {
    return nullptr;
  }
  return out.release();
}

// The list is created at its final size and filled slot by slot. An early return leaves the later
// slots null, and CPython's list deallocator skips null items.
PyObject* definitions(const ToolRegistry& r) {
  std::vector<ToolDefinition> defs = r.definitions();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(defs.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < defs.size(); ++i) {
    PyObject* d = definition_to_py(defs[i]);
    if (!d) return nullptr;
    // PyList_SET_ITEM takes ownership of `d` and does no bounds check. That holds here because `i`
    // stays below the size the list was created with.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d);
  }
  return list.release();
}

// The registry owns a clone of the PyTool's tool, so each holder can report its own edge to
// the callable (see tools.h).
void register_tool(ToolRegistry& r, const std::shared_ptr<PyCallableTool>& tool) {
  r.register_shared(tool->clone());
}

// Lists the server's tools on the runtime; registering them is left to the delivery, which
// runs with the GIL held like every other change of a registry.
rt::Task<Deliver> list_and_register(mcp::LockedServer connection, SharedRef registry,
                                    std::string prefix) {
  // Starts as an error value. The locked block below replaces it with the outcome of list_tools.
  mcp::Result<std::vector<mcp::McpTool>> listed = std::unexpected(
      mcp::McpError::server_disconnected());
  std::string server_name;
  {
    // The connection's write lock covers both reading the server name and list_tools. It is
    // released at the end of this block, before the delivery closure is built and run.
    rt::AsyncRwLock::Guard guard = co_await rt::AsyncRwLock::write(connection.lock);
    server_name = connection.server->config().name;
    listed = co_await connection.server->list_tools();
  }
  // The closure owns everything the registration needs, including the connection, which is copied
  // into each McpAgentTool it creates.
  co_return [listed = std::move(listed), connection = std::move(connection),
             registry = std::move(registry), prefix = std::move(prefix),
             server_name = std::move(server_name)]() mutable -> PyObject* {
    // When the listing fails, the error is raised and nothing is registered.
    if (!listed) return raise_error(listed.error());
    // `registry` holds a strong reference to the Python registry object, so the object is still
    // alive when the delivery runs after the await.
    ToolRegistry& r = ToolRegistryClass::get(registry.get());
    std::vector<std::string> names;
    names.reserve(listed->size());
    for (const mcp::McpTool& tool : *listed) {
      // The registered name is the prefix followed by the server's name; for example, prefix "fs_"
      // and tool "read" give "fs_read". Names are returned in server order. A repeated name
      // replaces the earlier tool and appears twice in the list.
      names.push_back(prefix + tool.name);
      r.register_shared(
          std::make_shared<mcp::McpAgentTool>(names.back(), tool, server_name, connection));
    }
    return to_py(names);
  };
}

// mcp_connection_of yields nothing for any type other than the three server classes; that case
// raises TypeError at once instead of returning an awaitable. A missing prefix becomes an empty
// string.
PyObject* register_mcp_tools(Self self, PyObject* server, std::optional<std::string> prefix) {
  std::optional<mcp::LockedServer> connection = mcp_connection_of(server);
  if (!connection) {
    PyErr_Format(PyExc_TypeError,
                 "argument 'server' must be McpStdioServer, McpSseServer or McpHttpServer, not "
                 "%.200s",
                 Py_TYPE(server)->tp_name);
    return nullptr;
  }
  // The borrowed self is turned into a SharedRef, a strong reference, because the spawned task
  // outlives this call.
  return spawn_awaitable(list_and_register(std::move(*connection),
                                           SharedRef(Ref::borrow(self.obj)),
                                           std::move(prefix).value_or("")));
}

// Backs len() through the sequence length slot, using the registry's tool count.
Py_ssize_t length(PyObject* self) {
  return static_cast<Py_ssize_t>(ToolRegistryClass::get(self).size());
}

PyObject* make_registry_type() {
  using R = const ToolRegistry&;
  // The gc hooks let the collector see and clear Python objects reachable through registered
  // tools, so reference cycles through tool callables can be collected.
  return Define<ToolRegistry>(
             "ToolRegistry",
             "ToolRegistry()\n--\n\nRegistry for managing collections of tools.\n\n"
             "Tools are kept by name; registering a tool under a name already present "
             "replaces the earlier tool.")
      .init<[] { return ToolRegistry(); }>()
      .method<&register_tool>("register($self, tool)\n--\n\nRegister a tool in the registry.\n\n"
                              "Args:\n    tool: A tool created with create_tool()")
      .method<&register_mcp_tools>(
          "register_mcp_tools($self, server, prefix=None)\n--\n\n"
          "Register the tools of a connected MCP server (async).\n\n"
          "Each tool of the server becomes a tool of this registry, named as the server\n"
          "names it (after `prefix`, when given) and described by the server's description\n"
          "and input schema. Calling one sends tools/call to the server: a result with\n"
          "isError fails with the server's text; the text of text content is joined, other\n"
          "content kinds are passed as JSON.\n\n"
          "Args:\n"
          "    server: A connected McpStdioServer, McpSseServer or McpHttpServer\n"
          "    prefix: Optional text put before each tool name\n\n"
          "Returns:\n"
          "    An awaitable of the registered names, in the server's order")
      .method<[](ToolRegistry& r, std::string_view name) { return r.unregister(name); }>(
          "unregister($self, name)\n--\n\nUnregister a tool by name.\n\n"
          "Returns True if the tool was found and removed.")
      .method<[](R r, std::string_view name) { return r.contains(name); }>(
          "contains($self, name)\n--\n\nCheck if a tool exists in the registry.")
      .method<[](R r) { return r.empty(); }>(
          "is_empty($self)\n--\n\nCheck if the registry is empty.")
      .method<[](R r) { return r.names(); }>("names($self)\n--\n\nGet all tool names.")
      .method<&definitions>(
          "definitions($self)\n--\n\nGet tool definitions for all registered tools.\n\n"
          "Returns definitions in the OpenAI API format.")
      .repr<[](R r) { return "ToolRegistry(tools=" + text::debug_list(r.names()) + ")"; }>()
      .slot(Py_sq_length, reinterpret_cast<void*>(&length))
      .gc<&visit_tools, &clear_tools>()
      .make();
}

Registrar reg_registry("ToolRegistry", make_registry_type);

}  // namespace
}  // namespace bw::py
