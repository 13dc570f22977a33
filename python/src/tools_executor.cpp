// ToolExecutor.
#include "kit/args.h"
#include "kit/convert.h"
#include "kit/registry.h"
#include "tools.h"

namespace bw::py {
namespace {

constexpr int kCall = METH_FASTCALL | METH_KEYWORDS;

PyObject* executor_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const Sig<2> sig{"ToolExecutor", {"registry", "validate_args"}, 1};
    std::array<PyObject*, 2> a;
    tools::ToolRegistry* registry;
    bool validate_args = true;
    if (!sig.parse_new(args, kwargs, a) ||
        !ToolRegistryClass::convert(a[0], "registry", &registry) ||
        (a[1] && !to_bool(a[1], "validate_args", &validate_args))) {
      return nullptr;
    }
    // A copy of the handles: tools registered later in `registry` stay unknown here.
    return ToolExecutorClass::create_in(tp, *registry, validate_args);
  });
}

const tools::ToolExecutor& executor_of(PyObject* self) { return ToolExecutorClass::get(self); }

PyObject* run(PyObject* self, std::string_view call_id, std::string_view name, PyObject* args) {
  Json json_args;
  if (!py_to_json(args, &json_args)) return nullptr;
  return tool_result_to_py(executor_of(self).execute_with_id(call_id, name, std::move(json_args)));
}

PyObject* executor_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<2> sig{"execute", {"name", "args"}};
    std::array<PyObject*, 2> a;
    std::string_view name;
    PyObject* dict;
    if (!sig.parse(args, nargs, kw, a) || !to_str_view(a[0], "name", &name) ||
        !to_dict(a[1], "args", &dict)) {
      return nullptr;
    }
    return run(self, "", name, dict);
  });
}

PyObject* executor_execute_with_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<3> sig{"execute_with_id", {"call_id", "name", "args"}};
    std::array<PyObject*, 3> a;
    std::string_view call_id, name;
    PyObject* dict;
    if (!sig.parse(args, nargs, kw, a) || !to_str_view(a[0], "call_id", &call_id) ||
        !to_str_view(a[1], "name", &name) || !to_dict(a[2], "args", &dict)) {
      return nullptr;
    }
    return run(self, call_id, name, dict);
  });
}

// Borrowed value of `key` in `dict`; nullptr with KeyError(missing) set when absent, or with
// the lookup's own exception (a key object whose __eq__ raises).
PyObject* required_item(PyObject* dict, PyObject* key, const char* missing) {
  PyObject* v = PyDict_GetItemWithError(dict, key);
  if (!v && !PyErr_Occurred()) raise_key(missing);
  return v;
}

PyObject* interned(const char* s) { return PyUnicode_InternFromString(s); }

// The checks of a tool-call dict, in order: id, function, function.name, function.arguments,
// then the arguments text as JSON.
PyObject* run_call(PyObject* self, PyObject* call) {
  // Interned once; the module lives for the process.
  static PyObject* const kId = interned("id");
  static PyObject* const kFunction = interned("function");
  static PyObject* const kName = interned("name");
  static PyObject* const kArguments = interned("arguments");
  if (!kId || !kFunction || !kName || !kArguments) return nullptr;

  // Strong references: the tool may mutate the call dict while our views point into it.
  std::string_view id, name, arguments;
  Ref id_obj = Ref::borrow(required_item(call, kId, "Missing 'id'"));
  if (!id_obj || !to_str_view(id_obj.get(), "id", &id)) return nullptr;
  Ref function = Ref::borrow(required_item(call, kFunction, "Missing 'function'"));
  PyObject* function_dict;
  if (!function || !to_dict(function.get(), "function", &function_dict)) return nullptr;
  Ref name_obj = Ref::borrow(required_item(function_dict, kName, "Missing 'function.name'"));
  if (!name_obj || !to_str_view(name_obj.get(), "function.name", &name)) return nullptr;
  Ref args_obj =
      Ref::borrow(required_item(function_dict, kArguments, "Missing 'function.arguments'"));
  if (!args_obj || !to_str_view(args_obj.get(), "function.arguments", &arguments)) {
    return nullptr;
  }
  auto parsed = Json::parse(arguments);
  if (!parsed) return raise_value("Failed to parse arguments JSON: " + parsed.error());
  return tool_result_to_py(executor_of(self).execute_with_id(id, name, std::move(*parsed)));
}

PyObject* executor_execute_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"execute_call", {"tool_call"}};
    std::array<PyObject*, 1> a;
    PyObject* call;
    if (!sig.parse(args, nargs, kw, a) || !to_dict(a[0], "tool_call", &call)) return nullptr;
    return run_call(self, call);
  });
}

PyObject* executor_execute_calls(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"execute_calls", {"tool_calls"}};
    std::array<PyObject*, 1> a;
    PyObject* calls;
    if (!sig.parse(args, nargs, kw, a) || !to_list(a[0], "tool_calls", &calls)) return nullptr;
    Ref results = Ref::steal(PyList_New(0));
    if (!results) return nullptr;
    // A tool may change the list it was called from: read its length on every step.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(calls); ++i) {
      Ref call = Ref::borrow(PyList_GET_ITEM(calls, i));
      if (!PyDict_Check(call.get())) {
        PyErr_Format(PyExc_TypeError, "argument 'tool_calls': item %zd must be dict, not %.200s",
                     i, Py_TYPE(call.get())->tp_name);
        return nullptr;
      }
      Ref result = Ref::steal(run_call(self, call.get()));
      if (!result || PyList_Append(results.get(), result.get()) < 0) return nullptr;
    }
    return results.release();
  });
}

PyObject* executor_has_tool(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"has_tool", {"name"}};
    std::array<PyObject*, 1> a;
    std::string_view name;
    if (!sig.parse(args, nargs, kw, a) || !to_str_view(a[0], "name", &name)) return nullptr;
    return boolean(executor_of(self).has_tool(name));
  });
}

PyObject* executor_repr(PyObject* self) {
  return str(executor_of(self).validate_args() ? "ToolExecutor(validate_args=true)"
                                               : "ToolExecutor(validate_args=false)")
      .release();
}

PyMethodDef g_executor_methods[] = {
    {"execute", fastcall(executor_execute), kCall,
     "execute($self, name, args)\n--\n\nExecute a tool by name with the given arguments.\n\n"
     "Args:\n    name: Name of the tool to execute\n    args: Arguments as a dict\n\n"
     "Returns:\n    A ToolResult with the outcome"},
    {"execute_with_id", fastcall(executor_execute_with_id), kCall,
     "execute_with_id($self, call_id, name, args)\n--\n\n"
     "Execute a tool with a call ID for correlation."},
    {"execute_call", fastcall(executor_execute_call), kCall,
     "execute_call($self, tool_call)\n--\n\nExecute a tool call from an LLM response.\n\n"
     "Args:\n    tool_call: A dict with 'id', 'type', and 'function' keys"},
    {"execute_calls", fastcall(executor_execute_calls), kCall,
     "execute_calls($self, tool_calls)\n--\n\nExecute multiple tool calls."},
    {"has_tool", fastcall(executor_has_tool), kCall,
     "has_tool($self, name)\n--\n\nCheck if a tool exists."},
    {nullptr, nullptr, 0, nullptr}};

PyObject* make_executor_type() {
  return ToolExecutorClass::make(
      {.name = "brasswick.ToolExecutor",
       .doc = "ToolExecutor(registry, validate_args=True)\n--\n\n"
              "Executor for running tools with validation.\n\n"
              "The executor copies the tools registered in the registry when it is created; "
              "with validate_args, arguments are checked against each tool's JSON Schema "
              "before the tool runs.",
       .methods = g_executor_methods,
       .tp_new = executor_new,
       .repr = executor_repr});
}

Registrar reg_executor("ToolExecutor", make_executor_type);

}  // namespace
}  // namespace bw::py
