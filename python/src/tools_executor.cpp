// ToolExecutor.
#include "kit/bridge.h"
#include "kit/def.h"
#include "kit/names.h"
#include "kit/registry.h"
#include "tools.h"
#include "tools/async_tool.h"

namespace bw::py {
namespace {

using tools::ToolExecutor;

// Borrowed value of `key` in `dict`; nullptr with KeyError(missing) set when absent, or with
// the lookup's own exception (a key object whose __eq__ raises).
PyObject* required_item(PyObject* dict, PyObject* key, const char* missing) {
  PyObject* v = PyDict_GetItemWithError(dict, key);
  if (!v && !PyErr_Occurred()) raise_key(missing);
  return v;
}

rt::Task<Deliver> awaited(const ToolExecutor& e, std::string call_id, std::string name, Json args) {
  tools::ToolResult r = co_await tools::execute_async(e, std::move(call_id), std::move(name),
                                                      std::move(args));
  co_return [r = std::move(r)]() mutable { return tool_result_to_py(std::move(r)); };
}

// A remote tool (an MCP server's) waits for the network: with the GIL released, as every
// blocking call does. The executor outlives the wait: its Python object is the caller's.
PyObject* execute(const ToolExecutor& e, std::string_view call_id, std::string_view name,
                  Json args) {
  const tools::Tool* tool = e.registry().find(name);
  if (tool && tool->as_async()) {
    return block_on(awaited(e, std::string(call_id), std::string(name), std::move(args)));
  }
  return tool_result_to_py(e.execute_with_id(call_id, name, std::move(args)));
}

PyObject* run(const ToolExecutor& e, std::string_view call_id, std::string_view name, Dict args) {
  Json json_args;
  if (!py_to_json(args.obj, &json_args)) return nullptr;
  return execute(e, call_id, name, std::move(json_args));
}

// The checks of a tool-call dict, in order: id, function, function.name, function.arguments,
// then the arguments text as JSON.
PyObject* run_call(const ToolExecutor& e, PyObject* call) {
  const Names& n = names();
  // Strong references: the tool may mutate the call dict while our views point into it.
  std::string_view id, name, arguments;
  Ref id_obj = Ref::borrow(required_item(call, n.id, "Missing 'id'"));
  if (!id_obj || !to_str_view(id_obj.get(), "id", &id)) return nullptr;
  Ref function = Ref::borrow(required_item(call, n.function, "Missing 'function'"));
  PyObject* function_dict;
  if (!function || !to_dict(function.get(), "function", &function_dict)) return nullptr;
  Ref name_obj = Ref::borrow(required_item(function_dict, n.name, "Missing 'function.name'"));
  if (!name_obj || !to_str_view(name_obj.get(), "function.name", &name)) return nullptr;
  Ref args_obj =
      Ref::borrow(required_item(function_dict, n.arguments, "Missing 'function.arguments'"));
  if (!args_obj || !to_str_view(args_obj.get(), "function.arguments", &arguments)) {
    return nullptr;
  }
  auto parsed = Json::parse(arguments);
  if (!parsed) return raise_value("Failed to parse arguments JSON: " + parsed.error());
  return execute(e, id, name, std::move(*parsed));
}

PyObject* run_calls(const ToolExecutor& e, List calls) {
  Ref results = Ref::steal(PyList_New(0));
  if (!results) return nullptr;
  // A tool may change the list it was called from: for_each_item allows for that.
  bool ok = for_each_item(calls.obj, "tool_calls", "dict", [&](PyObject* call, Py_ssize_t i) {
    if (!PyDict_Check(call)) return wrong_item_type(call, "tool_calls", i, "dict");
    Ref keep = Ref::borrow(call);  // the tool may change the list
    Ref result = Ref::steal(run_call(e, call));
    return result && PyList_Append(results.get(), result.get()) == 0;
  });
  return ok ? results.release() : nullptr;
}

// A copy of the registry's tools: tools registered later in `registry` stay unknown here.
ToolExecutor make(const tools::ToolRegistry& registry, bool validate_args) {
  return ToolExecutor(owned_copy(registry), validate_args);
}

int traverse(const ToolExecutor& e, visitproc visit, void* arg) {
  return visit_tools(e.registry(), visit, arg);
}
void clear(const ToolExecutor& e) { clear_tools(e.registry()); }

PyObject* make_executor_type() {
  using E = const ToolExecutor&;
  return Define<ToolExecutor>(
             "ToolExecutor",
             "ToolExecutor(registry, validate_args=True)\n--\n\n"
             "Executor for running tools with validation.\n\n"
             "The executor copies the tools registered in the registry when it is created; "
             "with validate_args, arguments are checked against each tool's JSON Schema "
             "before the tool runs.")
      .init<&make>()
      .method<[](E e, std::string_view name, Dict args) { return run(e, "", name, args); }>(
          "execute($self, name, args)\n--\n\nExecute a tool by name with the given arguments.\n\n"
          "Args:\n    name: Name of the tool to execute\n    args: Arguments as a dict\n\n"
          "Returns:\n    A ToolResult with the outcome")
      .method<&run>("execute_with_id($self, call_id, name, args)\n--\n\n"
                    "Execute a tool with a call ID for correlation.")
      .method<[](E e, Dict call) { return run_call(e, call.obj); }>(
          "execute_call($self, tool_call)\n--\n\nExecute a tool call from an LLM response.\n\n"
          "Args:\n    tool_call: A dict with 'id', 'type', and 'function' keys")
      .method<&run_calls>("execute_calls($self, tool_calls)\n--\n\nExecute multiple tool calls.")
      .method<[](E e, std::string_view name) { return e.has_tool(name); }>(
          "has_tool($self, name)\n--\n\nCheck if a tool exists.")
      .repr<[](E e) {
        return std::string(e.validate_args() ? "ToolExecutor(validate_args=true)"
                                             : "ToolExecutor(validate_args=false)");
      }>()
      .gc<&traverse, &clear>()
      .make();
}

Registrar reg_executor("ToolExecutor", make_executor_type);

}  // namespace
}  // namespace bw::py
