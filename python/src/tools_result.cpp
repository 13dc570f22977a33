// ToolResult: the Python view of a tool outcome.
#include "kit/def.h"
#include "kit/registry.h"
#include "text/repr.h"
#include "tools.h"

namespace bw::py {
namespace {

// Python-side copy of a tools::ToolResult. The result value is converted to a Python object once,
// when the copy is made, and attribute reads then return it without further conversion.
struct PyToolResult {
  std::string tool_call_id;
  std::string name;
  bool success = false;
  Ref result;  // null when absent
  std::optional<std::string> error;
  std::optional<uint64_t> execution_time_ms;
};

// Same rule as the core: the stored object goes back through JSON, and anything that fails
// on the way gives "{}".
std::string to_message_content(const PyToolResult& r) {
  // Only success, error and result are copied into a core ToolResult, so the message text follows
  // the core's formatting. The Python result is converted back to JSON only when the call
  // succeeded and a result is present.
  tools::ToolResult core;
  core.success = r.success;
  core.error = r.error;
  if (r.success && r.result) {
    Json value;
    if (!py_to_json(r.result.get(), &value)) {
      // A conversion failure is swallowed here, so this method never raises for a result that
      // cannot be read as JSON.
      PyErr_Clear();
      return "{}";
    }
    core.result = std::move(value);
  }
  return core.to_message_content();
}

std::string repr(const PyToolResult& r) {
  std::string out = "ToolResult(name='" + r.name + "', success=";
  if (r.success) {
    out += "True)";
  } else {
    out += "False, error=";
    // The error text is written through debug_str_to. When there is no error message, the literal
    // "Unknown" is written the same way.
    text::debug_str_to(out, r.error ? std::string_view(*r.error) : "Unknown");
    out += ')';
  }
  return out;
}

// Truthiness follows success, so `if result:` tests whether the tool ran successfully.
int as_bool(PyObject* self) { return Class<PyToolResult>::get(self).success ? 1 : 0; }

// `result` is the only Python object the struct holds, so it is the only one visited. Clearing
// drops it, and the result property then reads as None.
int traverse(const PyToolResult& r, visitproc visit, void* arg) {
  Py_VISIT(r.result.get());
  return 0;
}
void clear(PyToolResult& r) { r.result.reset(); }

PyObject* make_result_type() {
  return Define<PyToolResult>(
             "ToolResult",
             "Result of a tool execution.\n\n"
             "Attributes:\n"
             "    tool_call_id: The ID of the tool call (for correlating with the original "
             "call)\n"
             "    name: Name of the tool that was executed\n"
             "    success: Whether the execution was successful\n"
             "    result: The result value (if successful), as a dict\n"
             "    error: Error message (if failed)\n"
             "    execution_time_ms: Execution time in milliseconds")
      .method<&to_message_content>(
          "to_message_content($self)\n--\n\n"
          "Convert to a message content string for including in conversation.")
      .prop<&PyToolResult::tool_call_id>("tool_call_id", "Get the tool call ID.")
      .prop<&PyToolResult::name>("name", "Get the tool name.")
      .prop<&PyToolResult::success>("success", "Get whether the execution succeeded.")
      .prop<[](const PyToolResult& r) { return r.result ? Ref(r.result) : Ref::borrow(Py_None); }>(
          "result", "Get the result value (if successful).")
      .prop<&PyToolResult::error>("error", "Get the error message (if failed).")
      .prop<&PyToolResult::execution_time_ms>("execution_time_ms",
                                              "Get the execution time in milliseconds.")
      .repr<&repr>()
      .slot(Py_nb_bool, reinterpret_cast<void*>(&as_bool))
      .gc<&traverse, &clear>()
      .make();
}

Registrar reg_result("ToolResult", make_result_type);

}  // namespace

// The JSON result is converted first, so a failed conversion returns null before any field is
// moved out of `r`.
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
  return Class<PyToolResult>::create(std::move(out));
}

}  // namespace bw::py
