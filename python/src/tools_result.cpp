// ToolResult: the Python view of a tool outcome.
#include "kit/args.h"
#include "kit/convert.h"
#include "kit/registry.h"
#include "text/repr.h"
#include "tools.h"

namespace bw::py {
namespace {

struct PyToolResult {
  std::string tool_call_id;
  std::string name;
  bool success = false;
  Ref result;  // null when absent
  std::optional<std::string> error;
  std::optional<uint64_t> execution_time_ms;
};

using ResultClass = Class<PyToolResult>;

const PyToolResult& result_of(PyObject* self) { return ResultClass::get(self); }

PyObject* result_tool_call_id(PyObject* self, void*) {
  return str(result_of(self).tool_call_id).release();
}
PyObject* result_name(PyObject* self, void*) { return str(result_of(self).name).release(); }
PyObject* result_success(PyObject* self, void*) { return boolean(result_of(self).success); }
PyObject* result_result(PyObject* self, void*) {
  const Ref& r = result_of(self).result;
  return r ? Ref(r).release() : none();
}
PyObject* result_error(PyObject* self, void*) {
  const auto& e = result_of(self).error;
  return e ? str(*e).release() : none();
}
PyObject* result_execution_time_ms(PyObject* self, void*) {
  const auto& t = result_of(self).execution_time_ms;
  return t ? PyLong_FromUnsignedLongLong(*t) : none();
}

// Same rule as the core: the stored object goes back through JSON, and anything that fails
// on the way gives "{}".
PyObject* result_to_message_content(PyObject* self, PyObject* const*, Py_ssize_t nargs,
                                    PyObject* kw) {
  return guard([&]() -> PyObject* {
    if (!no_args("to_message_content", nargs, kw)) return nullptr;
    const PyToolResult& r = result_of(self);
    tools::ToolResult core;
    core.success = r.success;
    core.error = r.error;
    if (r.success && r.result) {
      Json value;
      if (!py_to_json(r.result.get(), &value)) {
        PyErr_Clear();
        return str("{}").release();
      }
      core.result = std::move(value);
    }
    return str(core.to_message_content()).release();
  });
}

int result_bool(PyObject* self) { return result_of(self).success ? 1 : 0; }

PyObject* result_repr(PyObject* self) {
  return guard([&] {
    const PyToolResult& r = result_of(self);
    std::string out = "ToolResult(name='" + r.name + "', success=";
    if (r.success) {
      out += "True)";
    } else {
      out += "False, error=";
      text::debug_str_to(out, r.error ? std::string_view(*r.error) : "Unknown");
      out += ')';
    }
    return str(out).release();
  });
}

PyMethodDef g_result_methods[] = {
    {"to_message_content", fastcall(result_to_message_content), METH_FASTCALL | METH_KEYWORDS,
     "to_message_content($self)\n--\n\n"
     "Convert to a message content string for including in conversation."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef g_result_getset[] = {
    {"tool_call_id", result_tool_call_id, nullptr, "Get the tool call ID.", nullptr},
    {"name", result_name, nullptr, "Get the tool name.", nullptr},
    {"success", result_success, nullptr, "Get whether the execution succeeded.", nullptr},
    {"result", result_result, nullptr, "Get the result value (if successful).", nullptr},
    {"error", result_error, nullptr, "Get the error message (if failed).", nullptr},
    {"execution_time_ms", result_execution_time_ms, nullptr,
     "Get the execution time in milliseconds.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyObject* make_result_type() {
  return ResultClass::make(
      {.name = "brasswick.ToolResult",
       .doc = "Result of a tool execution.\n\n"
              "Attributes:\n"
              "    tool_call_id: The ID of the tool call (for correlating with the original "
              "call)\n"
              "    name: Name of the tool that was executed\n"
              "    success: Whether the execution was successful\n"
              "    result: The result value (if successful), as a dict\n"
              "    error: Error message (if failed)\n"
              "    execution_time_ms: Execution time in milliseconds",
       .methods = g_result_methods,
       .getset = g_result_getset,
       .repr = result_repr,
       .extra_slots = {{Py_nb_bool, reinterpret_cast<void*>(result_bool)}}});
}

Registrar reg_result("ToolResult", make_result_type);

}  // namespace

PyObject* tool_result_to_py(tools::ToolResult r) {
  PyToolResult out;
  if (r.result) {
    out.result = Ref::steal(json_to_py(*r.result));
    if (!out.result) return nullptr;
  }
  out.tool_call_id = std::move(r.tool_call_id);
  out.name = std::move(r.name);
  out.success = r.success;
  out.error = std::move(r.error);
  out.execution_time_ms = r.execution_time_ms;
  return ResultClass::create(std::move(out));
}

}  // namespace bw::py
